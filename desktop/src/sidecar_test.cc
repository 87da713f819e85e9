/*
 * Tests how a tunnel child's output is judged: which forwards are accepted, how standard error
 * becomes a reason, what is kept of long output, and which line or end decides. Tables of inputs
 * run in loops, with SCOPED_TRACE naming the row that failed. The last three tests start real
 * /bin/sh children, so they go through the plug-in's events as well.
 */
#include "sidecar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zorvan::desktop {
namespace {

// Spelled out again here, so a change of the message in the tested code shows as a failure.
constexpr char kRefused[] = "the tunnel reported a forward this app will not use: ";

// The rows sit on both sides of the limits: ports 0 and 1, 65535 and 65536, and user names of 32
// and 33 bytes. 22.0 and 1e1 are whole numbers, yet the parser stores them as floating point, so
// they are refused.
TEST(ParseForward, AcceptsOnlyWhatSshCanSafelyTake) {
  std::string user32(32, 'u');
  struct Row {
    std::string ssh;  // the `ssh` value as the child wrote it
    bool ok;
  } rows[] = {
      {R"({"host":"10.0.0.1","port":2222,"user":"ubuntu"})", true},
      {R"({"port":1,"user":"a.b_c-d9","identity":"/k/id","identities_only":true})", true},
      {R"({"port":65535,"user":")" + user32 + R"(","identity":null})", true},
      {R"({"port":0,"user":"u"})", false},
      {R"({"port":65536,"user":"u"})", false},
      {R"({"port":-22,"user":"u"})", false},
      {R"({"port":22.0,"user":"u"})", false},
      {R"({"port":22.5,"user":"u"})", false},
      {R"({"port":1e1,"user":"u"})", false},
      {R"({"port":"22","user":"u"})", false},
      {R"({"user":"u"})", false},
      {R"({"port":22,"user":"u)" + user32 + R"("})", false},  // 33 bytes
      {R"({"port":22,"user":""})", false},
      {R"({"port":22,"user":"-oProxyCommand=x"})", false},
      {R"({"port":22,"user":"a b"})", false},
      {R"({"port":22,"user":"jos\u00e9"})", false},
      {R"({"port":22})", false},
      {R"({"port":22,"user":"u","identity":"id_ed25519"})", false},
      {R"({"port":22,"user":"u","identity":""})", false},
      {R"({"port":22,"user":"u","identity":"/k/a\u0000b"})", false},
      {R"({"port":22,"user":"u","identity":7})", false},
      {R"(null)", false},
      {R"([22,"u"])", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ssh);
    Json ssh = Json::parse(r.ssh);
    auto f = ParseForward(ssh);
    EXPECT_EQ(f.has_value(), r.ok);
    if (!f) {
      // The expected text is dumped from the parsed value and not copied from the row, since a
      // dump can be spelled differently: 1e1 comes out as 10.0.
      EXPECT_EQ(f.error().message(), kRefused + ssh.dump());
    }
  }
}

TEST(ParseForward, KeepsTheFieldsAndReadsOnlyTrueAsIdentitiesOnly) {
  auto f = ParseForward(Json::parse(R"({"host":"10.0.0.1","port":2222,"user":"ubuntu"})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->port, 2222);
  EXPECT_EQ(f->user, "ubuntu");
  EXPECT_FALSE(f->identity);
  EXPECT_FALSE(f->identities_only);
  // These go into the JSON as they stand, so the first is the string "true" and not the boolean.
  for (const char* only : {R"("true")", "1", "null", "false"}) {
    auto g = ParseForward(Json::parse(std::string(R"({"port":22,"user":"u","identity":"/id",)") +
                                      R"("identities_only":)" + only + "}"));
    ASSERT_TRUE(g) << only;
    EXPECT_EQ(g->identity, "/id");
    EXPECT_FALSE(g->identities_only) << only;
  }
  // The flag is kept without an identity too, though SshArgs uses it just together with one.
  auto h = ParseForward(Json::parse(R"({"port":22,"user":"u","identities_only":true})"));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->identities_only);
}

// The rows pin the order of the steps: decode, trim, drop one prefix, with no second trim or drop
// after that. The prefix is matched with its case and its blank.
TEST(StderrReason, DecodesTrimsAndDropsOnePrefix) {
  // U+FFFD in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string bytes;
    std::string want;
  } rows[] = {
      {"error: no WireGuard key\n", "no WireGuard key"},
      {"  \n\terror:  two blanks \n\n", " two blanks"},  // not trimmed again
      {"", "FALLBACK"},
      {" \n\t\r\n", "FALLBACK"},
      {"\xE2\x80\xA8\xC2\xA0\xE3\x80\x80", "FALLBACK"},  // U+2028, U+00A0, U+3000
      {"error:", "error:"},
      {"error: error: twice", "error: twice"},
      {"Error: case", "Error: case"},
      {"line one\nline two\n", "line one\nline two"},
      {"bad \xF0\x9F\x98\n", "bad " + fffd},           // one maximal subpart
      {"x\xF0\x80\x80y", "x" + fffd + fffd + fffd + "y"},    // three
      {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate's bytes
      {"\xC0\xAF!", fffd + fffd + "!"},                // an overlong form
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF", fffd},
  };
  for (const auto& r : rows) {
    // Printed with escapes, so control bytes and ill-formed sequences can be read in the trace.
    SCOPED_TRACE(testing::PrintToString(r.bytes));
    EXPECT_EQ(StderrReason(r.bytes, "FALLBACK"), r.want);
  }
}

// Feeds text in differing piece sizes, since the result must depend on the bytes and not on how
// they were cut.
TEST(KeptOutput, KeepsAllUpToTheLimitThenBothEnds) {
  constexpr size_t kKept = KeptOutput::kKept, kHalf = kKept / 2;
  // Bytes that differ from their neighbours, so a misplaced cut shows.
  auto text = [](size_t n) {
    std::string s(n, '\0');
    // The i / 26 term shifts the pattern by one letter after 26 bytes; without it a cut misplaced
    // by 26 would go unnoticed.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
  };
  struct Row {
    size_t total;
    // In {kHalf - 1, 2, 100} the second piece is split, one byte to the head and one to the tail.
    // {kHalf, kHalf, 1} leaves kHalf + 1 bytes in the tail, so Text has to skip one.
    std::vector<size_t> pieces;  // sizes fed in turn, the last one repeated
  } rows[] = {
      {0, {1}},
      {10, {3}},
      {kKept, {kKept}},
      {kKept, {kHalf - 1, 2, 100}},
      {kKept + 1, {kKept + 1}},
      {kKept + 1, {kHalf, kHalf, 1}},
      {3 * kKept + 12345, {kKept}},       // pieces as long as the plug-in hands on
      {3 * kKept + 12345, {1000}},        // short lines
      {3 * kKept + 12345, {7, kHalf + 3, 999'983}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.total << " bytes in pieces of " << r.pieces[0]);
    const std::string all = text(r.total);
    KeptOutput kept;
    // k stops at the last size, which then repeats, and n is cut to what is left. With a total of
    // 0, Add is not called at all.
    for (size_t at = 0, k = 0; at < r.total; k = std::min(k + 1, r.pieces.size() - 1)) {
      size_t n = std::min(r.pieces[k], r.total - at);
      kept.Add(std::string_view(all).substr(at, n));
      at += n;
    }
    if (r.total <= kKept) {
      // Compared inside EXPECT_TRUE, so a failure does not print up to a megabyte of text twice.
      EXPECT_TRUE(kept.Text() == all);
    } else {
      // The count is the total less kKept: 1 for kKept + 1 bytes, and 2109497 for 3 * kKept +
      // 12345.
      std::string want = all.substr(0, kHalf) + "\n[\xE2\x80\xA6 " + std::to_string(r.total - kKept) +
                         " bytes left out \xE2\x80\xA6]\n" + all.substr(r.total - kHalf);
      // A failure shows 40 bytes from where the head ends, which is where the marker should begin.
      EXPECT_TRUE(kept.Text() == want) << kept.Text().substr(kHalf, 40);
    }
  }
}

// Success needs both a true `ready` and a usable forward. A ready answer with a bad ssh value
// fails with the forward's text; one that is not ready fails with its own error when that is a
// string, else with the general text.
TEST(JudgeTunnelAnswer, FirstLineDecides) {
  // The extra member is not read by the judging code but must still reach the caller.
  const std::string ready =
      R"({"ready":true,"ssh":{"host":"127.0.0.1","port":40000,"user":"ubuntu"},"extra":1})";
  struct Row {
    std::string line;
    std::optional<std::string> failure;  // none: success
  } rows[] = {
      {ready + "\n", std::nullopt},
      {"  " + ready + " \r\n", std::nullopt},
      {R"({"ready":false,"error":"this rental has no SSH endpoint"})" "\n",
       "this rental has no SSH endpoint"},
      {R"({"ready":false,"error":""})" "\n", ""},  // an empty error is the text
      {R"({"ready":false})" "\n", "the tunnel did not come up"},
      {R"({"ready":"true","ssh":{"port":22,"user":"u"}})" "\n", "the tunnel did not come up"},
      {R"({"ready":1,"error":7})" "\n", "the tunnel did not come up"},
      {"[true]\n", "the tunnel did not come up"},
      {"42\n", "the tunnel did not come up"},
      {R"({"ready":true})" "\n", std::string(kRefused) + "null"},
      {R"({"ready":true,"ssh":{"port":0,"user":"u"}})" "\n",
       std::string(kRefused) + R"({"port":0,"user":"u"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto got = JudgeTunnelAnswer(r.line);
    if (!r.failure) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->first, Json::parse(ready));  // the whole answer, host included
      EXPECT_EQ(got->second.port, 40000);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *r.failure);
    }
  }
}

// A blank or empty line, log text, two documents, a cut object and trailing text each fail in the
// parser, before `ready` is looked at.
TEST(JudgeTunnelAnswer, SomethingElseThanOneJsonValueIsNotJson) {
  const std::string prefix = "the tunnel printed something that is not JSON: ";
  for (std::string line : {"\n", "", "ERROR: zorvan: 2026/12/16 18:00:00 handshake failed\n",
                           R"({"ready":false} {"ready":true})" "\n", "{\"ready\":true\n",
                           "{} x\n"}) {
    SCOPED_TRACE(line);
    auto got = JudgeTunnelAnswer(line);
    ASSERT_FALSE(got);
    // The library's message carries the position, and ParseJsonDocument strips just the bracketed
    // tag before it.
    const std::string& text = got.error().message();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    // The reader says where: line and column.
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
    EXPECT_NE(text.find(", column "), std::string::npos) << text;
  }
}

// In the last row the standard error line is collected and then unused: the output line decides
// with its own error, whichever of the two arrives first.
TEST(AwaitTunnelAnswer, TheFirstOutputLineDecidesAndStderrExplainsAnEnd) {
  struct Row {
    std::string script;
    std::string failure;
  } rows[] = {
      // A log line first: the real answer after it is never read.
      {R"(echo 'ERROR: zorvan: 2026/12/16 18:00:00 no route'; )"
       R"(echo '{"ready":true,"ssh":{"port":22,"user":"u"}}')",
       "the tunnel printed something that is not JSON: "},
      {"echo 'error: no WireGuard key at /k' >&2; exit 1", "no WireGuard key at /k"},
      {"printf ' \\n error: spaced \\n\\n' >&2; exit 1", "spaced"},
      {"exit 1", "the tunnel exited without saying why"},
      {"echo 'warming up' >&2; echo '{\"ready\":false,\"error\":\"late\"}'", "late"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script);
    auto c = StartChild("/bin/sh", {"-c", r.script});
    ASSERT_TRUE(c) << c.error().message();
    auto got = AwaitTunnelAnswer(c->events);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(r.failure)) << got.error().message();
    // A failure ending in ": " is a prefix that the parser's wording follows; the others must
    // match whole.
    if (!r.failure.ends_with(": ")) {
      EXPECT_EQ(got.error().message(), r.failure);
    }
  }
}

TEST(AwaitTunnelAnswer, AnAnswerLongerThanTheKeptLineIsJudgedOnItsFirstPiece) {
  // 3 MiB without a line end: the answer is the first piece, cut where the
  // plug-in stops keeping an unfinished line, and reads as cut short.
  auto c = StartChild("/bin/sh", {"-c", R"(printf '{"ready":true,"pad":"'; )"
                                        R"(head -c 3145728 /dev/zero | tr '\0' x)"});
  ASSERT_TRUE(c) << c.error().message();
  auto got = AwaitTunnelAnswer(c->events);
  ASSERT_FALSE(got);
  const std::string& text = got.error().message();
  EXPECT_TRUE(text.starts_with("the tunnel printed something that is not JSON: "))
      << text.substr(0, 200);
  // The string is still open after kMaxUnfinished bytes, so the parser reports the end of input
  // one column further.
  EXPECT_NE(text.find("column " + std::to_string(LineSplitter::kMaxUnfinished + 1) + ": "),
            std::string::npos)
      << text.substr(0, 200);
  // The failure text may quote the piece once, but must not grow with the 3 MiB that the child
  // prints.
  EXPECT_LT(text.size(), LineSplitter::kMaxUnfinished + 200);
}

// Two children share one id and the newer is stored, as after a reopen.
TEST(TunnelWaiter, ForgetsOnlyItsOwnChild) {
  Tunnels tunnels;
  auto older = StartChild("/bin/sh", {"-c", "exit 0"});
  auto newer = StartChild("/bin/sh", {"-c", "sleep 0.3"});
  ASSERT_TRUE(older && newer);
  // Both serials are read before the newer handle is moved, which sets its serial to 0.
  uint64_t older_serial = older->child.serial(), newer_serial = newer->child.serial();
  tunnels.map.emplace("i-1", Tunnel{std::move(newer->child), Forward{22, "u", {}, false}});
  // The older child of the same id ends: the newer tunnel stays.
  TunnelWaiter(tunnels, std::move(older->events), "i-1", older_serial);
  // TunnelWaiter runs on this thread and returns once the child has ended, so the map can be
  // checked at once.
  EXPECT_TRUE(tunnels.forward("i-1"));
  // The newer one ends by itself: its own waiter forgets it.
  TunnelWaiter(tunnels, std::move(newer->events), "i-1", newer_serial);
  EXPECT_FALSE(tunnels.forward("i-1"));
}

}  // namespace
}  // namespace zorvan::desktop
