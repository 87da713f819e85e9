/*
 * Drives readJSONValue, encodeTunnelAnswer and runTunnel without a real desktop application or a
 * working tunnel. Pipes stand in for standard input and output, and contexts that end by
 * themselves keep a stuck read from hanging the run. RunWith feeds a description to runTunnel with
 * substitute key and identity readers, then gathers the answer, the engine log, the returned error
 * and the call counts in an Outcome. The runTunnel tests all end in failure, at successive stages
 * from parsing to engine set-up.
 */
#include "plumbing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace zorvan::cmd {
namespace {

using namespace std::chrono_literals;

// Owns both ends. A closed end is set to -1, so a test may close one early to signal the end of
// input or a lost reader, and the destructor will not close that number again.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // A single write, expected to take everything. Callers often write before anyone reads, so the
  // text has to fit in the pipe's buffer or the call would block.
  void Write(std::string_view s) { EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void CloseRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  std::string ReadAll() {
    // The pipe's own write end must go first, or read would wait for more data instead of
    // reporting the end.
    CloseWrite();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// A context that ends on its own, so that a read that waits too long fails
// instead of hanging the test.
base::Context Soon() { return base::Context::Background().WithTimeout(5s); }

TEST(ReadJSONValue, ContainersEndAtTheirClosingBracket) {
  // The writer stays open: nothing beyond the closing bracket is awaited.
  const std::pair<std::string, std::string> cases[] = {
      {" \n\t{\"a\":\"}{\\\"]\",\"b\":[1,{\"c\":2}]} tail", "{\"a\":\"}{\\\"]\",\"b\":[1,{\"c\":2}]}"},
      {"[[],{}]{\"next\":1}", "[[],{}]"},
      {"{}", "{}"},
  };
  for (const auto& [input, value] : cases) {
    Pipe p;
    p.Write(input);
    std::string rest;
    auto got = readJSONValue(Soon(), p.r, rest);
    ASSERT_TRUE(got) << input << ": " << got.error().message();
    EXPECT_EQ(*got, value);
    // The whole input arrives in one read, so what follows the value must be in rest: in the first
    // row the value starts at index 3 and " tail" remains.
    EXPECT_EQ(rest, input.substr(input.find(value) + value.size()));
  }
}

TEST(ReadJSONValue, ArrivesInPieces) {
  Pipe p;
  std::thread writer([&] {
    // The cuts fall between a key and its colon, inside the word true, and after a string ending
    // in an escaped backslash, so the scanner has to carry its state from one read to the next.
    for (std::string_view piece : {"  {\"ready\"", ": tr", "ue, \"s\": \"a\\\\\"", "}\n"}) {
      p.Write(piece);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string rest;
  auto got = readJSONValue(Soon(), p.r, rest);
  // Joined before the assertion, since ASSERT_TRUE returns on failure and destroying a thread that
  // is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{\"ready\": true, \"s\": \"a\\\\\"}");
}

TEST(ReadJSONValue, OtherValuesAndEnds) {
  struct Case {
    std::string input;
    bool ok;
    std::string want;  // the value, or the error's beginning
  };
  const Case cases[] = {
      {"null", true, "null"},
      {" 12 ", true, "12"},
      {"true,", true, "true"},
      {"\"x\"", true, "\"x\""},
      {"", false, "EOF"},
      {" \n ", false, "EOF"},
      {"{\"a\":", false, "unexpected EOF"},
      {"[1, \"]", false, "unexpected EOF"},
      {"x", false, "invalid character"},
      {"}", false, "invalid character"},
  };
  for (const auto& c : cases) {
    Pipe p;
    p.Write(c.input);
    // "null" has no byte after it to end it, so it completes only when the input closes; the rows
    // that expect an EOF error need this too.
    p.CloseWrite();
    std::string rest;
    auto got = readJSONValue(Soon(), p.r, rest);
    ASSERT_EQ(got.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Only the beginning is compared, because the parser's message goes on to name the
      // character.
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.input << ": " << got.error().message();
    }
  }
}

// Input that goes on and on is refused after 1 MiB, without waiting for its
// end and without holding more than that.
TEST(ReadJSONValue, AtMostOneMebibyte) {
  struct Case {
    std::string input;
    bool ok;
  };
  const std::string mib(1 << 20, ' ');
  // The first row is 1 + 1048574 + 1 = 1048576 bytes and just fits. The second is one byte longer,
  // so its closing bracket is never read.
  const Case cases[] = {
      {"[" + std::string((1 << 20) - 2, '1') + "]", true},  // exactly 1 MiB
      {"[" + std::string((1 << 20) - 1, '1') + "]", false},
      {"\"" + std::string(2 << 20, 'a'), false},  // a string that never ends
      {mib + "{}", false},                        // white space counts too
  };
  // Writing to a pipe whose reader has gone would otherwise kill the process; ignored, the signal
  // leaves write to fail and the writer's loop to end. The setting stays in force for tests that
  // run later in this process.
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    Pipe p;
    // These inputs are larger than a pipe usually holds, so writing has to run beside the reading.
    std::thread writer([&] {
      std::string_view left = c.input;
      while (!left.empty()) {
        ssize_t n = ::write(p.w, left.data(), left.size());
        if (n <= 0) break;  // the reader has gone
        left.remove_prefix(static_cast<size_t>(n));
      }
    });
    std::string rest;
    auto got = readJSONValue(Soon(), p.r, rest);
    // Comes before join: when the input is refused early the writer may be blocked in write, and
    // closing the read end is what releases it.
    p.CloseRead();
    writer.join();
    ASSERT_EQ(got.has_value(), c.ok) << c.input.size();
    if (c.ok) {
      EXPECT_EQ(*got, c.input);
    } else {
      EXPECT_EQ(got.error().message(), "more than 1 MiB before the value ended");
    }
  }
}

TEST(ReadJSONValue, EndsWithTheContext) {
  Pipe p;
  p.Write("{\"ready\":");
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    // The write end stays open and the object unfinished, so cancellation is the only thing that
    // can end the read. The pause makes it likely that the reader is already waiting by then.
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  std::string rest;
  auto got = readJSONValue(ctx, p.r, rest);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  // The context's error has to arrive unwrapped, with its type intact and not just its text.
  EXPECT_TRUE(got.error().Is<base::Canceled>());
}

TEST(EncodeTunnelAnswer, Forms) {
  TunnelAnswer ok;
  ok.ready = true;
  ok.port = 40123;
  ok.user = "root";
  EXPECT_EQ(encodeTunnelAnswer(ok), "{\"ready\":true,\"ssh\":{\"host\":\"127.0.0.1\",\"port\":40123,\"user\":\"root\"}}\n");
  ok.identity = "/home/a&b/<id>";
  ok.identities_only = true;
  EXPECT_EQ(encodeTunnelAnswer(ok),
            "{\"ready\":true,\"ssh\":{\"host\":\"127.0.0.1\",\"port\":40123,\"user\":\"root\","
            "\"identity\":\"/home/a\\u0026b/\\u003cid\\u003e\",\"identities_only\":true}}\n");
  TunnelAnswer bad;
  bad.error = "no key \u2014 \"x\"\n<y>";
  EXPECT_EQ(encodeTunnelAnswer(bad), "{\"ready\":false,\"error\":\"no key \u2014 \\\"x\\\"\\n\\u003cy\\u003e\"}\n");
}

const std::string kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Builds the expected line with the encoder itself, so the runTunnel tests check what reached the
// output; the exact JSON form is pinned by the Forms test.
std::string FailureLine(const std::string& error) {
  TunnelAnswer a;
  a.error = error;
  return encodeTunnelAnswer(a);
}

// runTunnel's failures, with key readers that count their calls.
struct Outcome {
  std::string out, log, error;
  int keys = 0, identities = 0;
};

Outcome RunWith(std::string_view input, base::Result<std::string> key = kZeroKey,
            base::Result<sshkey::Identity> identity = sshkey::Identity{}) {
  Outcome r;
  Pipe in, out;
  in.Write(input);
  // All input is in place and closed before runTunnel starts, so no writer thread is needed and a
  // missing value shows up as EOF.
  in.CloseWrite();
  std::FILE* log = std::tmpfile();
  auto st = runTunnel(
      Soon(), in.r, out.w,
      [&]() -> base::Result<std::string> {
        // Counting the calls lets a test prove that a refused description never got as far as
        // reading a key.
        ++r.keys;
        return key;
      },
      [&]() -> base::Result<sshkey::Identity> {
        ++r.identities;
        return identity;
      },
      1s, log);
  if (!st) r.error = st.error().message();
  r.out = out.ReadAll();
  // The stream was last written to; it must be flushed and repositioned before it can be read.
  std::fflush(log);
  std::rewind(log);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) r.log.append(buf, n);
  std::fclose(log);
  return r;
}

// The arguments are pasted in as raw JSON text without escaping. That is what lets a row pass a
// port such as -22 or an escape such as \r through to the decoder.
std::string Description(std::string_view tunnel_fields, std::string_view user = "root", std::string_view port = "22") {
  return "{\"ready\":true,\"state\":\"running\",\"tunnel\":{" + std::string(tunnel_fields) +
         "},\"ssh\":{\"host\":\"10.77.0.1\",\"port\":" + std::string(port) + ",\"user\":\"" +
         std::string(user) + "\"}}";
}

const char kGoodTunnel[] =
    "\"renter_address\":\"10.77.0.2/32\",\"server_public_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\","
    "\"endpoint\":\"127.0.0.1:9\",\"allowed_ips\":\"10.77.0.1/32\",\"keepalive_seconds\":0";

// The doubled backslash leaves the escape \n in the JSON, which turns into a real line feed only
// on decoding, so the check has to look at the decoded value.
const char kBadEndpoint[] =
    "\"renter_address\":\"10.77.0.2/32\",\"server_public_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\","
    "\"endpoint\":\"127.0.0.1:9\\nallowed_ip=0.0.0.0/0\",\"allowed_ips\":\"10.77.0.1/32\"";

TEST(RunTunnel, FailuresAnswerOnceAndReadNoKeyBeforeTheChecks) {
  struct Case {
    std::string input, error;
    int keys, identities;
  };
  const Case cases[] = {
      {"", "stdin must start with the /connect response as JSON: EOF", 0, 0},
      {"null", "not ready (state: )", 0, 0},
      {"{\"ready\":true}", "the /connect response has no tunnel", 0, 0},
      {"{\"ready\":true,\"tunnel\":{}}", "this rental has no SSH endpoint", 0, 0},
      {Description(kGoodTunnel, "-oProxyCommand=x"), "the SSH user \"-oProxyCommand=x\" is not a safe user name", 0, 0},
      {Description("\"renter_address\":\"10.77.0.2/24\""), "bad tunnel address \"10.77.0.2/24\": ", 1, 1},
      // Values that would break the engine's configuration text, and ports
      // that are no ports, fail before any key is read.
      {Description(kBadEndpoint), "the connect answer's endpoint holds a control character", 0, 0},
      {Description("\"allowed_ips\":\"10.77.0.1/32\\rallowed_ip=0.0.0.0/0\""),
       "the connect answer's allowed_ips holds a control character", 0, 0},
      {Description("\"server_public_key\":\"AAAA\\u0085\""),
       "the connect answer's server_public_key holds a control character", 0, 0},
      {Description(kGoodTunnel, "root", "0"), "the connect answer's SSH port 0 is not a port (1\u201365535)", 0, 0},
      {Description(kGoodTunnel, "root", "65536"), "the connect answer's SSH port 65536 is not a port (1\u201365535)", 0, 0},
      {Description(kGoodTunnel, "root", "-22"), "the connect answer's SSH port -22 is not a port (1\u201365535)", 0, 0},
  };
  for (const auto& c : cases) {
    Outcome r = RunWith(c.input);
    EXPECT_TRUE(r.error.starts_with(c.error)) << c.input << ": " << r.error;
    // Compares the entire output, so it fails on a second line and on an answer whose text differs
    // from the returned error.
    EXPECT_EQ(r.out, FailureLine(r.error));
    EXPECT_EQ(r.keys, c.keys) << c.input;
    EXPECT_EQ(r.identities, c.identities) << c.input;
  }
}

TEST(RunTunnel, KeyAndIdentityErrorsPassThrough) {
  Outcome r = RunWith(Description(kGoodTunnel), base::Fail("no WireGuard key at /x"));
  EXPECT_EQ(r.error, "no WireGuard key at /x");
  // The key is read first, so its failure means the identity is never looked for.
  EXPECT_EQ(r.identities, 0);
  r = RunWith(Description(kGoodTunnel), kZeroKey, base::Fail("ZORVAN_SSH_PUBKEY (k) does not end in .pub"));
  EXPECT_EQ(r.error, "ZORVAN_SSH_PUBKEY (k) does not end in .pub");
  EXPECT_EQ(r.out, FailureLine(r.error));
  // A key of 31 bytes.
  r = RunWith(Description(kGoodTunnel), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n");
  // runTunnel hands the key on as it was read; its length is judged when the tunnel is brought up.
  EXPECT_EQ(r.error, "private key: key is 31 bytes, want 32");
}

TEST(RunTunnel, EngineLinesStayOffTheAnswerStream) {
  // The engine refuses a host name as the endpoint and logs why; the answer
  // is still the first and only line of the output.
  std::string fields = kGoodTunnel;
  fields.replace(fields.find("127.0.0.1:9"), 11, "hub.example:51820");
  Outcome r = RunWith(Description(fields));
  EXPECT_TRUE(r.error.starts_with("cannot configure the tunnel: ")) << r.error;
  EXPECT_EQ(r.out, FailureLine(r.error));
  // Shows that the engine did write something, so the check of the output above is not met merely
  // because the engine kept quiet.
  EXPECT_TRUE(r.log.starts_with("ERROR: zorvan: ")) << r.log;
}

}  // namespace
}  // namespace zorvan::cmd
