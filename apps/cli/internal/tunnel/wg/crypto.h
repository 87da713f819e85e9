// The primitives the handshake and transport use: BLAKE2s (hash, keyed MAC,
// HMAC and the HKDF built on it) from OpenSSL, X25519 and the two AEADs from
// libsodium, and random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "tunnel/wg/constants.h"

namespace zorvan::tunnel::wg {

using Key = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;
using Bytes = std::span<const uint8_t>;

// Sets up the libraries once; false when they cannot be used.
bool CryptoInit();

// BLAKE2s-256 over the concatenation of the parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2 and cookies).
Mac Blake2sMac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Hash Hmac(Bytes key, std::initializer_list<Bytes> parts);
// The handshake's key derivation: one, two or three outputs from the
// chaining key and the input.
void Kdf1(const Hash& ck, Bytes input, Hash& t1);
void Kdf2(const Hash& ck, Bytes input, Hash& t1, Hash& t2);
void Kdf3(const Hash& ck, Bytes input, Hash& t1, Hash& t2, Hash& t3);

// X25519. Dh fails (false) when the shared point is all zeros.
Key GeneratePrivateKey();
Key PublicKey(const Key& private_key);
bool Dh(Key& shared, const Key& private_key, const Key& public_key);

// ChaCha20-Poly1305 with the counter as nonce (little endian after four zero
// bytes). `out` holds plain.size() + 16 bytes; Open's `out` holds
// sealed.size() - 16 bytes. Open fails when the tag does not match.
void Seal(uint8_t* out, const uint8_t* key, uint64_t counter, Bytes plain, Bytes ad);
bool Open(uint8_t* out, const uint8_t* key, uint64_t counter, Bytes sealed, Bytes ad);
// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XSeal(uint8_t* out, const uint8_t* key, const uint8_t* nonce, Bytes plain, Bytes ad);
bool XOpen(uint8_t* out, const uint8_t* key, const uint8_t* nonce, Bytes sealed, Bytes ad);

void RandomBytes(std::span<uint8_t> out);
uint32_t RandomU32();
// Zeroes memory in a way the compiler keeps.
void Wipe(void* p, size_t n);
template <class T>
void Wipe(T& v) {
  Wipe(&v, sizeof v);
}
// Compares in constant time.
bool Equal(Bytes a, Bytes b);
bool IsZero(Bytes a);

template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.data(), N);
}

}  // namespace zorvan::tunnel::wg
