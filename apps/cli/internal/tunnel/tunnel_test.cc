/*
 * Tests the tunnel's text helpers on their own, then Up from its argument checks through the
 * engine's refusals to a tunnel that opens and closes. The helpers are compared as exact strings,
 * since Up feeds their results to the engine and to its log. The Up tests hand it a temporary file
 * as the log, so they can tell a refusal made before the engine was configured from one the engine
 * made itself. No test dials through a tunnel.
 */
#include "tunnel/tunnel.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

namespace zorvan::tunnel {
namespace {

using namespace std::chrono_literals;

// 32 bytes 0x00..0x1f, and the same key in hex.
constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 31 bytes.
constexpr char kShortKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
// Any valid X25519 public key will do for the hub.
constexpr char kHubKey[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// Surrounding whitespace is trimmed before decoding, but a space inside the text is an error: in
// "not base64!" it stands at offset 3, counted from 0, which is the byte the message names.
TEST(WgKey, Conversions) {
  struct Case {
    std::string in;
    std::string want;  // hex, or the error text
    bool ok;
  } cases[] = {
      {kKey, kKeyHex, true},
      {std::string(" \t\n") + kKey + "\r\n ", kKeyHex, true},
      {kShortKey, "key is 31 bytes, want 32", false},
      {"AAAA", "key is 3 bytes, want 32", false},
      {"", "key is 0 bytes, want 32", false},
      {"not base64!", "key is not valid base64: illegal base64 data at input byte 3", false},
  };
  for (const auto& c : cases) {
    auto got = wgKey(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // The assertion above makes this safe to evaluate: the value is read only on success and the
    // error only on failure.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.in;
  }
}

// Zero and negative values become 25. There is no upper limit here, so 70000 passes through
// unchanged; the engine is what refuses 65536 in a later test.
TEST(ConfigText, FiveLinesWithTheKeepaliveDefault) {
  struct Case {
    int64_t keepalive;
    const char* want;
  } cases[] = {{0, "25"}, {-7, "25"}, {1, "1"}, {65535, "65535"}, {70000, "70000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigText("aa", "bb", "192.0.2.1:51820", c.keepalive, "10.0.0.1/32"),
              std::string("private_key=aa\npublic_key=bb\nendpoint=192.0.2.1:51820\n"
                          "persistent_keepalive_interval=") +
                  c.want + "\nallowed_ip=10.0.0.1/32\n");
  }
}

TEST(LogLine, DateTimeAndPrefix) {
  // LogLine formats local time, so the zone is pinned to make the expected text the same on every
  // machine. localtime_r need not reread TZ by itself, hence the tzset call.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(LogLine(t, "handshake failed"), "ERROR: zorvan: 2006/01/02 15:04:05 handshake failed\n");
}

// A FILE* that the engine's log lines go to, read back as text.
struct CapturedLog {
  std::FILE* f = std::tmpfile();
  ~CapturedLog() { std::fclose(f); }
  std::string Text() {
    // Stdio needs a flush or a reposition between writing and reading the same stream; the rewind
    // also makes the read start at the first line.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

// Rows with several faults pin the order of the checks: "host" comes with bad keys and no prefix,
// yet the address is reported. Only a "/32" suffix is stripped, so "/24" fails to parse and a bare
// "/32" leaves an empty address.
TEST(Up, RefusesBadInputInOrder) {
  struct Case {
    const char* address;
    const char* priv;
    const char* hub;
    const char* allowed;
    std::string want;
  } cases[] = {
      {"10.9.0.2/24", kKey, kHubKey, "10.9.0.1/32",
       R"(bad tunnel address "10.9.0.2/24": ParseAddr("10.9.0.2/24"): unable to parse IP)"},
      {"/32", kKey, kHubKey, "10.9.0.1/32", R"(bad tunnel address "/32": ParseAddr(""): unable to parse IP)"},
      {"host", "bad", "bad", "", R"(bad tunnel address "host": ParseAddr("host"): unable to parse IP)"},
      {"10.9.0.2", kShortKey, kHubKey, "10.9.0.1/32", "private key: key is 31 bytes, want 32"},
      {"10.9.0.2", kKey, "AAAA", "", "hub public key: key is 3 bytes, want 32"},
      {"10.9.0.2/32", kKey, kHubKey, "",
       "refusing to build a tunnel with no AllowedIPs: it would carry more than the rented session"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto t = Up(c.priv, c.address, c.hub, "127.0.0.1:9", c.allowed, 0, log.f);
    ASSERT_FALSE(t.has_value()) << c.want;
    EXPECT_EQ(t.error().message(), c.want);
    EXPECT_EQ(log.Text(), "") << "nothing reached the engine, so it logs nothing";
  }
}

// What the engine refuses is logged as one error line first, then Up fails
// with the engine's error as the cause.
TEST(Up, EngineRefusalsAreLoggedThenReturned) {
  struct Case {
    const char* endpoint;
    const char* allowed;
    int64_t keepalive;
  } cases[] = {
      {"hub.example:51820", "10.9.0.1/32", 25},
      {"127.0.0.1:51820", "10.9.0.1/32,10.9.0.3/32", 25},
      {"127.0.0.1:51820", "10.9.0.1/32 10.9.0.3/32", 25},
      {"127.0.0.1:51820", "10.9.0.1/32", 65536},
  };
  // regex_match must cover the whole text and "." does not match a newline, so a second logged
  // line would fail the test.
  const std::regex line(R"(ERROR: zorvan: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.+)\n)");
  for (const auto& c : cases) {
    CapturedLog log;
    auto t = Up(kKey, "10.9.0.2", kHubKey, c.endpoint, c.allowed, c.keepalive, log.f);
    ASSERT_FALSE(t.has_value()) << c.endpoint << " " << c.allowed;
    const std::string& msg = t.error().message();
    ASSERT_TRUE(msg.starts_with("cannot configure the tunnel: ")) << msg;
    ASSERT_NE(t.error().cause(), nullptr);
    std::smatch m;
    std::string text = log.Text();
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_NE(m[1].str().find(t.error().cause()->message()), std::string::npos)
        << "logged: " << m[1] << "\nreturned: " << t.error().cause()->message();
  }
}

TEST(Up, AddressWithAndWithoutSlash32AndCloseTwice) {
  for (const char* addr : {"10.9.0.2", "10.9.0.2/32", "fd00::2"}) {
    // Declared before the tunnel, so it is destroyed after it: the engine's log callback holds
    // this FILE* for as long as the tunnel lives.
    CapturedLog log;
    auto t = Up(kKey, addr, kHubKey, "127.0.0.1:9", "10.9.0.1/32", 0, log.f);
    ASSERT_TRUE(t.has_value()) << addr << ": " << t.error().message();
    (*t)->Close();
    (*t)->Close();
  }
}

}  // namespace
}  // namespace zorvan::tunnel
