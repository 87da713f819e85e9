// The handshake: Noise_IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s,
// as initiator (initiation out, response in) and as responder (initiation
// in, response out), ending in a pair of transport keys. The functions here
// fill and read the message bodies; mac1 and mac2 belong to wg_cookie.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "tunnel/wg/constants.h"
#include "tunnel/wg/crypto.h"
#include "tunnel/wg/keypair.h"

namespace zorvan::tunnel::wg {

using Timestamp = std::array<uint8_t, kTimestampSize>;

// A TAI64N label of the current wall-clock time (big endian seconds since
// 1970 plus 2^62 + 10, then nanoseconds rounded down to 2^24 ns so that the
// exact time of a handshake does not leak).
Timestamp Tai64nNow();

// The long-lived keys of one side toward its one peer.
struct StaticKeys {
  Key local_private{};
  Key local_public{};
  Key remote_public{};
  Key shared{};  // DH(local_private, remote_public)
  bool shared_ok = false;

  void Set(const Key& priv, const Key& remote);
  void Wipe();
};

struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseConsumed };
  State state = State::kZeroed;
  Hash hash{};
  Hash chaining_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  // The newest timestamp an accepted initiation carried (replay guard).
  Timestamp last_timestamp{};
  Clock::time_point last_initiation_consumed{};
  Clock::time_point last_sent{};
  bool sent_any = false;

  // Forgets the running handshake (keys wiped); the replay guards stay.
  void Clear();
};

// Little-endian helpers for the message fields.
uint32_t LoadLe32(const uint8_t* p);
uint64_t LoadLe64(const uint8_t* p);
void StoreLe32(uint8_t* p, uint32_t v);
void StoreLe64(uint8_t* p, uint64_t v);

// Initiator: writes an initiation (all but mac1/mac2) into `msg`
// (kInitiationSize bytes) and moves `hs` to kInitiationCreated.
bool CreateInitiation(const StaticKeys& keys, Handshake& hs, uint32_t local_index, uint8_t* msg);

// Responder: reads an initiation. Fails when it does not decrypt, or comes
// from another key than the configured peer's.
struct ConsumedInitiation {
  uint32_t sender = 0;
  Key ephemeral{};
  Hash hash{};
  Hash chaining_key{};
  Timestamp timestamp{};
  ~ConsumedInitiation();
};
std::optional<ConsumedInitiation> ConsumeInitiation(const StaticKeys& keys, const uint8_t* msg);

// Responder: stores an accepted initiation in `hs` and writes the response
// (all but mac1/mac2) into `msg` (kResponseSize bytes).
bool CreateResponse(const StaticKeys& keys, Handshake& hs, const ConsumedInitiation& in,
                    uint32_t local_index, uint8_t* msg);

// Initiator: reads a response to the initiation in `hs`; on success `hs`
// is in kResponseConsumed.
bool ConsumeResponse(const StaticKeys& keys, Handshake& hs, const uint8_t* msg);

// Both sides: the transport keys of a finished handshake (kResponseConsumed
// for the initiator, right after CreateResponse for the responder). Clears
// the handshake state.
std::shared_ptr<Keypair> DeriveKeypair(Handshake& hs, bool initiator, Clock::time_point now);

}  // namespace zorvan::tunnel::wg
