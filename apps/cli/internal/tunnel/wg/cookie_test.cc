// The handshake MACs and cookie replies against known values and forgeries.
#include "tunnel/wg/cookie.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tunnel/wg/noise.h"

namespace zorvan::tunnel::wg {
namespace {

struct Fixture {
  Key responder_priv = GeneratePrivateKey();
  Key responder_pub = PublicKey(responder_priv);
  CookieChecker checker;
  CookieGenerator gen;
  std::vector<uint8_t> msg = std::vector<uint8_t>(kInitiationSize, 0x5c);
  uint8_t source[6] = {127, 0, 0, 1, 0x12, 0x34};
  Fixture() {
    checker.Init(responder_pub);
    gen.Init(responder_pub);
    msg[0] = kMessageInitiation;
  }
  Bytes Src() const { return Bytes(source, sizeof source); }
};

TEST(CookieTest, Mac1BindsTheMessageToItsReceiver) {
  Fixture f;
  auto now = Clock::now();
  f.gen.AddMacs(f.msg, now);
  EXPECT_TRUE(f.checker.CheckMac1(f.msg));
  for (size_t i : {size_t{0}, size_t{4}, size_t{100}, kInitiationSize - 2 * kMacSize}) {
    auto m = f.msg;
    m[i] ^= 1;
    EXPECT_FALSE(f.checker.CheckMac1(m)) << "byte " << i;
  }
  CookieChecker other;
  other.Init(PublicKey(GeneratePrivateKey()));
  EXPECT_FALSE(other.CheckMac1(f.msg));
  // No cookie yet: mac2 is zero and does not pass.
  EXPECT_TRUE(IsZero(Bytes(f.msg.data() + kInitiationSize - kMacSize, kMacSize)));
  EXPECT_FALSE(f.checker.CheckMac2(f.msg, f.Src(), now));
}

TEST(CookieTest, CookieReplyMakesMac2ValidForThatAddressOnly) {
  Fixture f;
  auto now = Clock::now();
  f.gen.AddMacs(f.msg, now);
  uint8_t reply[kCookieReplySize];
  f.checker.CreateReply(reply, f.msg, 0xabcdef01, f.Src(), now);
  EXPECT_EQ(reply[0], kMessageCookieReply);
  EXPECT_EQ(LoadLe32(reply + 4), 0xabcdef01u);
  // A forged reply does not decrypt.
  uint8_t forged[kCookieReplySize];
  std::memcpy(forged, reply, sizeof forged);
  forged[kCookieReplySize - 1] ^= 1;
  EXPECT_FALSE(f.gen.ConsumeReply(forged, now));
  ASSERT_TRUE(f.gen.ConsumeReply(reply, now));

  f.msg[50] ^= 1;  // the next handshake message
  f.gen.AddMacs(f.msg, now);
  EXPECT_TRUE(f.checker.CheckMac1(f.msg));
  EXPECT_TRUE(f.checker.CheckMac2(f.msg, f.Src(), now));
  uint8_t elsewhere[6] = {127, 0, 0, 2, 0x12, 0x34};
  EXPECT_FALSE(f.checker.CheckMac2(f.msg, Bytes(elsewhere, 6), now));
  // The reply answered the earlier mac1: replaying it now does not decrypt.
  EXPECT_FALSE(f.gen.ConsumeReply(reply, now));
  // Once the responder's secret changes, the old cookie no longer passes.
  auto later = now + CurrentTimings().cookie_refresh_time + std::chrono::seconds(1);
  EXPECT_FALSE(f.checker.CheckMac2(f.msg, f.Src(), later));
}

TEST(CookieTest, ReplyWithoutAnyMessageSentIsRefused) {
  Fixture f;
  uint8_t reply[kCookieReplySize];
  f.checker.CreateReply(reply, f.msg, 1, f.Src(), Clock::now());
  EXPECT_FALSE(f.gen.ConsumeReply(reply, Clock::now()));
}

}  // namespace
}  // namespace zorvan::tunnel::wg
