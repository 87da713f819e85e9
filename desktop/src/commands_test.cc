/*
 * Checks the command name table and the argument decoders without a page or a window. The decoder
 * tests build a Call by hand and pass it straight to ArgU16, ArgText, ArgAny or ArgChannel, so no
 * command runs and nothing is answered. Failures are matched on parts of their message or on the
 * whole of it, so rewording a decoder's message can break these tests.
 */
#include "commands.h"

#include <gtest/gtest.h>

namespace zorvan::desktop {
namespace {

// The channel maker accepts any id and gives a Channel without a target, which is enough to read
// the id back. The reply stays default-made.
Call CallWith(std::string command, Json args) {
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.top_frame = true;
  c.document = "doc";
  c.channel_for = [](uint64_t id) -> std::optional<Channel> { return Channel(nullptr, id); };
  return c;
}

TEST(CommandTable, ExactNamesOnly) {
  // In dispatch order: by length, then as listed.
  const std::vector<std::string> eleven = {
      "open_site",      "set_secret",     "get_secret",     "renter_keys",
      "tunnel_open",    "tunnel_close",   "delete_secret",  "terminal_open",
      "terminal_write", "terminal_close", "terminal_resize",
  };
  EXPECT_EQ(NativeCommandNames(), eleven);
  for (const std::string& n : eleven) EXPECT_TRUE(IsNativeCommand(n)) << n;
  // Near misses: a change of case, a hyphen, a space at either end, one letter more or less. A
  // prefix match or a trimming compare would let some of them through.
  for (const char* n : {"Tunnel_open", "tunnel-open", "tunnel_open ", "tunnel_opens", "",
                        "open_sit", "terminal_resizes", "TUNNEL_CLOSE", " open_site"})
    EXPECT_FALSE(IsNativeCommand(n)) << n;
}

TEST(Arguments, U16) {
  struct Case {
    const char* json;
    std::optional<uint16_t> want;
  };
  // The JSON form counts as well as the value: 80.0 and 8e1 both equal 80 but parse as floating
  // point, so they are refused. 65535 is the largest uint16_t and 65536 the first value past it.
  const Case cases[] = {{"0", 0},          {"80", 80},         {"65535", 65535},
                        {"80.5", {}},      {"80.0", {}},       {"8e1", {}},
                        {"-1", {}},        {"65536", {}},      {"\"80\"", {}},
                        {"null", {}},      {"[80]", {}},       {"true", {}}};
  for (const auto& c : cases) {
    Call call = CallWith("terminal_open", Json::parse(std::string("{\"cols\":") + c.json + "}"));
    auto r = ArgU16(call, "cols");
    if (c.want) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message().find("`cols`"), std::string::npos);
      EXPECT_NE(r.error().message().find("`terminal_open`"), std::string::npos);
    }
  }
}

TEST(Arguments, TextAnyAndMissing) {
  Call call = CallWith("tunnel_open", {{"instanceId", ""}, {"connect", nullptr}, {"n", 5}});
  // An empty string and an explicit null are values that were sent, unlike a missing key.
  EXPECT_EQ(ArgText(call, "instanceId").value(), "");
  EXPECT_EQ(ArgAny(call, "connect").value(), Json(nullptr));
  EXPECT_FALSE(ArgText(call, "n"));
  auto missing = ArgAny(call, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "invalid args `nope` for command `tunnel_open`: command tunnel_open missing "
            "required key nope");
  Call data = CallWith("terminal_write", {{"instanceId", "i"}, {"data", {104, 105}}});
  // An array of byte values is not text, even where each number would be a character.
  EXPECT_FALSE(ArgText(data, "data"));
  Call raw = CallWith("terminal_write", Json::object());
  raw.raw_body = true;
  auto r = ArgText(raw, "instanceId");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("`instanceId`"), std::string::npos);
}

TEST(Arguments, ChannelReferences) {
  // Only "a" is a whole reference: "b" has no id, "c" has a letter after it, "d" lacks the prefix
  // and "e" is a number.
  Call call = CallWith("terminal_open", {{"a", "__CHANNEL__:7"},
                                         {"b", "__CHANNEL__:"},
                                         {"c", "__CHANNEL__:7x"},
                                         {"d", "7"},
                                         {"e", 7}});
  auto ok = ArgChannel(call, "a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id(), 7u);
  for (const char* k : {"b", "c", "d", "e"}) EXPECT_FALSE(ArgChannel(call, k)) << k;
  // A document that cannot receive channel messages gets none.
  call.channel_for = [](uint64_t) -> std::optional<Channel> { return std::nullopt; };
  // The reference still parses, so the refusal comes from channel_for alone, and the message
  // quotes the reference.
  auto refused = ArgChannel(call, "a");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("\"__CHANNEL__:7\""), std::string::npos);
}

}  // namespace
}  // namespace zorvan::desktop
