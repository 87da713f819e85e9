// BLAKE2s through OpenSSL, and X25519 and the AEADs through libsodium.
#include "tunnel/wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

namespace zorvan::tunnel::wg {
namespace {

// Wraps OpenSSL's BLAKE2s and libsodium's curve, cipher and random functions in the small set of
// calls the engine needs. The library handles are loaded once, on first use, and shared by the
// hash functions; CryptoInit reports whether that worked and should be checked before hashing.
// Hmac builds on the plain hash, and the Kdf functions chain Hmac to stretch one secret into one
// to three outputs.
struct Lib {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  bool ok = false;
};

const Lib& L() {
  // A function-local static is initialised exactly once even when threads race to the first call.
  static const Lib lib = [] {
    Lib l;
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) return l;
    l.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    l.blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    l.ok = l.blake2s != nullptr && l.blake2s_mac != nullptr;
    return l;
  }();
  return lib;
}

constexpr size_t kBlockSize = 64;

// Four zero bytes, then the counter in little endian: counter 1 sets byte 4 to 1 and leaves the
// rest zero.
void Nonce12(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

bool CryptoInit() { return L().ok; }

Hash Blake2s(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, L().blake2s, nullptr);
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac Blake2sMac(Bytes key, Bytes data) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(L().blake2s_mac);
  // BLAKE2 mixes the output length into its state, so a 16-byte MAC is not a cut-down 32-byte one
  // and the size must be set at init. params holds a pointer to this variable, which therefore has
  // to outlive the init call.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// The standard HMAC construction over BLAKE2s, which differs from the keyed mode in Blake2sMac;
// the two give different results for the same key and data. The parts are hashed as if they were
// joined.
Hash Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  uint8_t k[kBlockSize] = {};
  // A key longer than the 64-byte block is replaced by its 32-byte hash; a shorter one is padded
  // with the zeros already in k.
  if (key.size() > kBlockSize) {
    Hash hk = Blake2s({key});
    std::memcpy(k, hk.data(), hk.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlockSize], opad[kBlockSize];
  for (size_t i = 0; i < kBlockSize; i++) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Hash inner{};
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, L().blake2s, nullptr);
    EVP_DigestUpdate(ctx, ipad, sizeof ipad);
    for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, inner.data(), &n);
    EVP_MD_CTX_free(ctx);
  }
  Hash out = Blake2s({Bytes(opad, sizeof opad), B(inner)});
  Wipe(k, sizeof k);
  Wipe(ipad, sizeof ipad);
  Wipe(opad, sizeof opad);
  Wipe(inner);
  return out;
}

void Kdf1(const Hash& ck, Bytes input, Hash& t1) {
  Hash prk = Hmac(B(ck), {input});
  const uint8_t one = 1;
  t1 = Hmac(B(prk), {Bytes(&one, 1)});
  Wipe(prk);
}

// The first Hmac condenses the input under ck, and each output is then an Hmac of the previous
// output and a counter byte. Outputs go through locals, so t1 may be the same object as ck.
void Kdf2(const Hash& ck, Bytes input, Hash& t1, Hash& t2) {
  Hash prk = Hmac(B(ck), {input});
  const uint8_t one = 1, two = 2;
  Hash a = Hmac(B(prk), {Bytes(&one, 1)});
  Hash b = Hmac(B(prk), {B(a), Bytes(&two, 1)});
  t1 = a;
  t2 = b;
  Wipe(prk);
  Wipe(a);
  Wipe(b);
}

void Kdf3(const Hash& ck, Bytes input, Hash& t1, Hash& t2, Hash& t3) {
  Hash prk = Hmac(B(ck), {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash a = Hmac(B(prk), {Bytes(&one, 1)});
  Hash b = Hmac(B(prk), {B(a), Bytes(&two, 1)});
  Hash c = Hmac(B(prk), {B(b), Bytes(&three, 1)});
  t1 = a;
  t2 = b;
  t3 = c;
  Wipe(prk);
  Wipe(a);
  Wipe(b);
  Wipe(c);
}

Key GeneratePrivateKey() {
  Key k;
  randombytes_buf(k.data(), k.size());
  // X25519 clamping: the low three bits are cleared, the top bit is cleared and bit 254 is set. A
  // last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKey(const Key& private_key) {
  Key pub{};
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

// False when the shared secret would be all zeros, which low-order public keys cause; the caller
// must then not use `shared`.
bool Dh(Key& shared, const Key& private_key, const Key& public_key) {
  return crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) == 0;
}

// `out` needs 16 bytes more than `plain` for the tag. A counter must not be used twice with the
// same key, since it is the whole nonce.
void Seal(uint8_t* out, const uint8_t* key, uint64_t counter, Bytes plain, Bytes ad) {
  uint8_t nonce[12];
  Nonce12(nonce, counter);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key);
}

// Writes sealed.size() - 16 bytes to `out`; on false, its contents must not be used.
bool Open(uint8_t* out, const uint8_t* key, uint64_t counter, Bytes sealed, Bytes ad) {
  if (sealed.size() < kAeadTagSize) return false;
  uint8_t nonce[12];
  Nonce12(nonce, counter);
  unsigned long long n = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(), nonce,
                                                   key) == 0;
}

// The 24-byte nonce is long enough to be drawn at random, so no counter is needed here.
void XSeal(uint8_t* out, const uint8_t* key, const uint8_t* nonce, Bytes plain, Bytes ad) {
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce, key);
}

bool XOpen(uint8_t* out, const uint8_t* key, const uint8_t* nonce, Bytes sealed, Bytes ad) {
  if (sealed.size() < kAeadTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(), nonce,
                                                    key) == 0;
}

void RandomBytes(std::span<uint8_t> out) { randombytes_buf(out.data(), out.size()); }

uint32_t RandomU32() { return randombytes_random(); }

// sodium_memzero is not optimised away, as a memset on a buffer about to go out of scope could be.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

bool Equal(Bytes a, Bytes b) {
  // For equal sizes the time taken does not depend on where the bytes differ, which matters when
  // checking MACs.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes a) { return sodium_is_zero(a.data(), a.size()) == 1; }

}  // namespace zorvan::tunnel::wg
