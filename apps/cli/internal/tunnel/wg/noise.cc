// The handshake messages: building and consuming initiations and responses.
#include "tunnel/wg/noise.h"

#include <chrono>
#include <cstring>

namespace zorvan::tunnel::wg {
namespace {

// The view leaves out the terminating zero, so the hashed labels are just their characters; one
// extra byte would give a different starting hash than the peer's.
Bytes Str(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

// The chaining key and hash every handshake to `responder_public` starts from.
void Initial(const Key& responder_public, Hash& ck, Hash& h) {
  // The responder's public key goes in last, so both sides must pass the same one:
  // CreateInitiation passes the remote key, ConsumeInitiation its own.
  ck = Blake2s({Str(kConstruction)});
  h = Blake2s({B(ck), Str(kIdentifier)});
  h = Blake2s({B(h), B(responder_public)});
}

// The running hash covers the handshake so far and is the associated data of each Seal and Open,
// so both sides must mix the same bytes in the same order.
void MixHash(Hash& h, Bytes data) { h = Blake2s({B(h), data}); }

// offsets inside the messages
constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88;
// Each offset is the previous one plus its field: 12 + 32 key bytes = 44, and the 16-byte tag
// there ends at 60.
constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;

}  // namespace

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Bytes 01 02 00 00 give 513.
uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32;
}
void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Timestamp Tai64nNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  uint64_t s = 0x400000000000000aULL + static_cast<uint64_t>(secs.count());
  uint32_t ns = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  // Clearing the low 24 bits turns 500000000 ns into 486539264. Two calls within the same step of
  // about 16.8 ms return equal timestamps.
  ns &= ~uint32_t{0xffffff};
  Timestamp t;
  // Big endian makes a bytewise comparison of two timestamps follow their order in time.
  for (int i = 0; i < 8; i++) t[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return t;
}

void StaticKeys::Set(const Key& priv, const Key& remote) {
  local_private = priv;
  local_public = PublicKey(priv);
  remote_public = remote;
  // The static-static secret is computed once here and reused by each initiation; while shared_ok
  // is false, creating and consuming initiations both fail.
  shared_ok = Dh(shared, local_private, remote_public);
}

void StaticKeys::Wipe() {
  wg::Wipe(local_private);
  wg::Wipe(shared);
  shared_ok = false;
}

void Handshake::Clear() {
  // Leaving kInitiationCreated makes ConsumeResponse refuse a late response to the forgotten
  // initiation.
  state = State::kZeroed;
  Wipe(hash);
  Wipe(chaining_key);
  Wipe(local_ephemeral);
  Wipe(remote_ephemeral);
  local_index = 0;
  remote_index = 0;
}

// With a destructor declared there is no implicit move, so returning the struct copies it, and
// each copy wipes its own secrets.
ConsumedInitiation::~ConsumedInitiation() {
  Wipe(hash);
  Wipe(chaining_key);
}

bool CreateInitiation(const StaticKeys& keys, Handshake& hs, uint32_t local_index, uint8_t* msg) {
  if (!keys.shared_ok) return false;
  Hash ck, h, k;
  Initial(keys.remote_public, ck, h);
  Key eph = GeneratePrivateKey();
  Key eph_pub = PublicKey(eph);
  Key dh{};

  // Zeroing first leaves the three bytes after the type, and the part behind the sealed timestamp,
  // at zero.
  std::memset(msg, 0, kInitiationSize);
  msg[0] = kMessageInitiation;
  StoreLe32(msg + kInitSender, local_index);
  std::memcpy(msg + kInitEphemeral, eph_pub.data(), kKeySize);
  Kdf1(ck, B(eph_pub), ck);
  MixHash(h, B(eph_pub));

  bool ok = Dh(dh, eph, keys.remote_public);
  if (ok) {
    Kdf2(ck, B(dh), ck, k);
    // Nonce 0 is used for each seal because each has a fresh key from the KDF. The hash is mixed
    // after sealing, since the receiver must open with the hash as it stood before this
    // ciphertext.
    Seal(msg + kInitStatic, k.data(), 0, B(keys.local_public), B(h));
    MixHash(h, Bytes(msg + kInitStatic, kKeySize + kAeadTagSize));
    Kdf2(ck, B(keys.shared), ck, k);
    Timestamp ts = Tai64nNow();
    Seal(msg + kInitTimestamp, k.data(), 0, B(ts), B(h));
    MixHash(h, Bytes(msg + kInitTimestamp, kTimestampSize + kAeadTagSize));

    // The handshake is written only once all steps have succeeded, so a failure leaves the earlier
    // state intact, though msg is already overwritten.
    hs.state = Handshake::State::kInitiationCreated;
    hs.hash = h;
    hs.chaining_key = ck;
    hs.local_ephemeral = eph;
    hs.local_index = local_index;
    hs.remote_index = 0;
  }
  Wipe(ck);
  Wipe(h);
  Wipe(k);
  Wipe(eph);
  Wipe(dh);
  return ok;
}

std::optional<ConsumedInitiation> ConsumeInitiation(const StaticKeys& keys, const uint8_t* msg) {
  if (msg[0] != kMessageInitiation || !keys.shared_ok) return std::nullopt;
  ConsumedInitiation out;
  Hash ck, h, k;
  Key dh{}, remote_static{};
  Initial(keys.local_public, ck, h);
  bool ok = false;
  std::memcpy(out.ephemeral.data(), msg + kInitEphemeral, kKeySize);
  Kdf1(ck, B(out.ephemeral), ck);
  MixHash(h, B(out.ephemeral));
  if (Dh(dh, keys.local_private, out.ephemeral)) {
    Kdf2(ck, B(dh), ck, k);
    Bytes sealed_static(msg + kInitStatic, kKeySize + kAeadTagSize);
    // Anyone can seal the peer's public key here, so a match does not yet prove who sent it. The
    // proof is the timestamp below, whose key also depends on the static-static secret.
    if (Open(remote_static.data(), k.data(), 0, sealed_static, B(h)) &&
        Equal(B(remote_static), B(keys.remote_public))) {
      MixHash(h, sealed_static);
      Kdf2(ck, B(keys.shared), ck, k);
      Bytes sealed_ts(msg + kInitTimestamp, kTimestampSize + kAeadTagSize);
      if (Open(out.timestamp.data(), k.data(), 0, sealed_ts, B(h))) {
        MixHash(h, sealed_ts);
        // The timestamp is handed back without a comparison to last_timestamp; the caller holds
        // that state.
        out.sender = LoadLe32(msg + kInitSender);
        out.hash = h;
        out.chaining_key = ck;
        ok = true;
      }
    }
  }
  Wipe(ck);
  Wipe(h);
  Wipe(k);
  Wipe(dh);
  if (!ok) return std::nullopt;
  return out;
}

bool CreateResponse(const StaticKeys& keys, Handshake& hs, const ConsumedInitiation& in,
                    uint32_t local_index, uint8_t* msg) {
  // Working on copies leaves the consumed initiation unchanged, even on failure.
  Hash ck = in.chaining_key, h = in.hash, tau, k;
  Key eph = GeneratePrivateKey();
  Key eph_pub = PublicKey(eph);
  Key dh{};
  const Key psk{};
  bool ok = false;

  std::memset(msg, 0, kResponseSize);
  msg[0] = kMessageResponse;
  StoreLe32(msg + kRespSender, local_index);
  StoreLe32(msg + kRespReceiver, in.sender);
  std::memcpy(msg + kRespEphemeral, eph_pub.data(), kKeySize);
  Kdf1(ck, B(eph_pub), ck);
  MixHash(h, B(eph_pub));
  // The order of the two exchanges, ephemeral-ephemeral then ephemeral-static, must mirror
  // ConsumeResponse, or the chaining keys diverge.
  if (Dh(dh, eph, in.ephemeral)) {
    Kdf1(ck, B(dh), ck);
    if (Dh(dh, eph, keys.remote_public)) {
      Kdf1(ck, B(dh), ck);
      Kdf3(ck, B(psk), ck, tau, k);
      MixHash(h, B(tau));
      // Sealing nothing yields just a tag, which shows the initiator that both sides reached the
      // same key and hash.
      Seal(msg + kRespEmpty, k.data(), 0, Bytes(), B(h));
      MixHash(h, Bytes(msg + kRespEmpty, kAeadTagSize));
      hs.state = Handshake::State::kInitiationConsumed;
      hs.hash = h;
      hs.chaining_key = ck;
      hs.remote_ephemeral = in.ephemeral;
      hs.remote_index = in.sender;
      hs.local_index = local_index;
      // This drops the ephemeral of an initiation of our own that was still pending; the handshake
      // now belongs to the responder role.
      Wipe(hs.local_ephemeral);
      ok = true;
    }
  }
  Wipe(ck);
  Wipe(h);
  Wipe(tau);
  Wipe(k);
  Wipe(eph);
  Wipe(dh);
  return ok;
}

bool ConsumeResponse(const StaticKeys& keys, Handshake& hs, const uint8_t* msg) {
  // A response counts only while an initiation is pending and only if it names that initiation's
  // index, so a second copy of an accepted response is refused.
  if (msg[0] != kMessageResponse || hs.state != Handshake::State::kInitiationCreated ||
      LoadLe32(msg + kRespReceiver) != hs.local_index) {
    return false;
  }
  Hash ck = hs.chaining_key, h = hs.hash, tau, k;
  Key eph{}, dh{};
  const Key psk{};
  bool ok = false;
  std::memcpy(eph.data(), msg + kRespEphemeral, kKeySize);
  Kdf1(ck, B(eph), ck);
  MixHash(h, B(eph));
  if (Dh(dh, hs.local_ephemeral, eph)) {
    Kdf1(ck, B(dh), ck);
    if (Dh(dh, keys.local_private, eph)) {
      Kdf1(ck, B(dh), ck);
      Kdf3(ck, B(psk), ck, tau, k);
      MixHash(h, B(tau));
      // The plaintext has length zero; the array just gives Open a valid pointer.
      uint8_t empty[1];
      Bytes sealed(msg + kRespEmpty, kAeadTagSize);
      if (Open(empty, k.data(), 0, sealed, B(h))) {
        MixHash(h, sealed);
        // Until the tag has verified, the handshake is untouched, so a forged response does not
        // end the pending one and the real response can still arrive.
        hs.state = Handshake::State::kResponseConsumed;
        hs.hash = h;
        hs.chaining_key = ck;
        hs.remote_ephemeral = eph;
        hs.remote_index = LoadLe32(msg + kRespSender);
        ok = true;
      }
    }
  }
  Wipe(ck);
  Wipe(h);
  Wipe(tau);
  Wipe(k);
  Wipe(dh);
  return ok;
}

std::shared_ptr<Keypair> DeriveKeypair(Handshake& hs, bool initiator, Clock::time_point now) {
  auto kp = std::make_shared<Keypair>();
  Hash t1, t2;
  Kdf2(hs.chaining_key, Bytes(), t1, t2);
  // The roles swap the two halves: the initiator sends with t1 and the responder receives with t1,
  // and t2 serves the other direction.
  if (initiator) {
    kp->send_key = t1;
    kp->receive_key = t2;
  } else {
    kp->send_key = t2;
    kp->receive_key = t1;
  }
  Wipe(t1);
  Wipe(t2);
  kp->created = now;
  kp->local_index = hs.local_index;
  kp->remote_index = hs.remote_index;
  kp->initiator = initiator;
  // Clearing must come last, because the keys and both indices are read from the handshake above.
  // It also wipes the chaining key, so the same session cannot be derived twice.
  hs.Clear();
  return kp;
}

}  // namespace zorvan::tunnel::wg
