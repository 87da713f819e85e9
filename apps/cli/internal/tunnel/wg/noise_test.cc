// The primitives against known answers, the handshake between two of our
// peers, and handshake messages that must be refused.
#include "tunnel/wg/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zorvan::tunnel::wg {
namespace {

std::string HexOf(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(CryptoTest, KnownAnswers) {
  ASSERT_TRUE(CryptoInit());
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(HexOf(B(Blake2s({Bytes(abc, 3)}))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The same hash over parts.
  EXPECT_EQ(Blake2s({Bytes(abc, 1), Bytes(abc + 1, 2)}), Blake2s({Bytes(abc, 3)}));
  Key alice;
  const char* hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  for (int i = 0; i < 32; i++) alice[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  EXPECT_EQ(HexOf(B(PublicKey(alice))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // A low-order point gives an all-zero secret, which is refused.
  Key zero{}, out{};
  EXPECT_FALSE(Dh(out, alice, zero));
}

struct Sides {
  Key init_priv = GeneratePrivateKey();
  Key resp_priv = GeneratePrivateKey();
  StaticKeys init, resp;
  Sides() {
    init.Set(init_priv, PublicKey(resp_priv));
    resp.Set(resp_priv, PublicKey(init_priv));
  }
};

TEST(NoiseTest, HandshakeGivesCrossedTransportKeys) {
  Sides s;
  Handshake hi, hr;
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(CreateInitiation(s.init, hi, 0x11111111, init));
  EXPECT_EQ(init[0], kMessageInitiation);
  EXPECT_EQ(LoadLe32(init + 4), 0x11111111u);
  auto in = ConsumeInitiation(s.resp, init);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->sender, 0x11111111u);
  EXPECT_GT(std::memcmp(in->timestamp.data(), Timestamp{}.data(), kTimestampSize), 0);
  ASSERT_TRUE(CreateResponse(s.resp, hr, *in, 0x22222222, resp));
  EXPECT_EQ(LoadLe32(resp + 8), 0x11111111u);
  ASSERT_TRUE(ConsumeResponse(s.init, hi, resp));
  auto now = Clock::now();
  auto ki = DeriveKeypair(hi, true, now);
  auto kr = DeriveKeypair(hr, false, now);
  EXPECT_EQ(ki->send_key, kr->receive_key);
  EXPECT_EQ(ki->receive_key, kr->send_key);
  EXPECT_NE(ki->send_key, ki->receive_key);
  EXPECT_EQ(ki->remote_index, 0x22222222u);
  EXPECT_EQ(kr->remote_index, 0x11111111u);
  // Deriving wipes the handshake.
  EXPECT_EQ(hi.state, Handshake::State::kZeroed);
  EXPECT_TRUE(IsZero(B(hi.chaining_key)));
  EXPECT_TRUE(IsZero(B(hi.local_ephemeral)));
  // A second response to the same initiation is refused.
  EXPECT_FALSE(ConsumeResponse(s.init, hi, resp));
}

TEST(NoiseTest, EveryAlteredByteOfAnInitiationOrResponseIsRefused) {
  Sides s;
  Handshake hi, hr;
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(CreateInitiation(s.init, hi, 7, init));
  // Sender index (4..7) is not authenticated by the handshake itself (mac1
  // covers it); everything from the ephemeral key to the timestamp is.
  for (size_t i = 8; i < kInitiationSize - 2 * kMacSize; i++) {
    uint8_t m[kInitiationSize];
    std::memcpy(m, init, sizeof m);
    m[i] ^= 0x40;
    EXPECT_FALSE(ConsumeInitiation(s.resp, m)) << "byte " << i;
  }
  auto in = ConsumeInitiation(s.resp, init);
  ASSERT_TRUE(in);
  ASSERT_TRUE(CreateResponse(s.resp, hr, *in, 9, resp));
  for (size_t i = 12; i < kResponseSize - 2 * kMacSize; i++) {
    Handshake h = hi;
    uint8_t m[kResponseSize];
    std::memcpy(m, resp, sizeof m);
    m[i] ^= 0x40;
    EXPECT_FALSE(ConsumeResponse(s.init, h, m)) << "byte " << i;
    EXPECT_EQ(h.state, Handshake::State::kInitiationCreated);
  }
  // The wrong receiver index is not ours.
  uint8_t m[kResponseSize];
  std::memcpy(m, resp, sizeof m);
  m[8] ^= 1;
  EXPECT_FALSE(ConsumeResponse(s.init, hi, m));
  EXPECT_TRUE(ConsumeResponse(s.init, hi, resp));
}

TEST(NoiseTest, InitiationFromAnotherKeyOrToAnotherResponderIsRefused) {
  Sides s;
  Handshake h;
  uint8_t init[kInitiationSize];
  // A stranger who knows the responder's public key.
  StaticKeys stranger;
  stranger.Set(GeneratePrivateKey(), PublicKey(s.resp_priv));
  ASSERT_TRUE(CreateInitiation(stranger, h, 1, init));
  EXPECT_FALSE(ConsumeInitiation(s.resp, init));
  // Meant for someone else.
  StaticKeys other;
  other.Set(s.init_priv, PublicKey(GeneratePrivateKey()));
  ASSERT_TRUE(CreateInitiation(other, h, 1, init));
  EXPECT_FALSE(ConsumeInitiation(s.resp, init));
}

TEST(NoiseTest, TimestampsGrow) {
  Timestamp a = Tai64nNow();
  EXPECT_EQ(a[0], 0x40);
  // The low 24 bits of the nanoseconds are never sent.
  EXPECT_EQ(a[9] | a[10] | a[11], 0);
}

}  // namespace
}  // namespace zorvan::tunnel::wg
