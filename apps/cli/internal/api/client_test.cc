/*
 * Exercises the client from its error texts up to real connections. The error, escaping and time
 * functions are checked as plain functions, by table where there are many cases. The retry tests
 * use the real clock and so take several seconds. For connection reuse, a small server on loopback
 * notes which connection carried each request, and the test reads that log once the client has
 * finished.
 */
#include "api/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zorvan::api {
namespace {

using namespace std::chrono_literals;

// A 401 gives the sign-in text whatever the body says. A 404 or 405 gives the rolling-out text
// when its detail is the stock phrase in exact spelling, and a 404 also when no detail can be
// read; "not found" in lower case is passed on as the answer's own words. A detail that is not a
// string is kept as its raw JSON, so 42 reads "42", while null counts as no detail.
TEST(ErrorFrom, TextsByStatusAndDetail) {
  struct Case {
    std::int64_t status;
    std::string body;
    std::string detail;
    std::string text;
  };
  const std::string rolling = kRollingOutText;
  const std::vector<Case> cases = {
      {401, R"({"detail":"bad key"})", "bad key", kSignInText},
      {401, "<html>", "", kSignInText},
      {403, "", "", "this API key lacks the required scope ()"},
      {403, R"({"detail":"spend:read"})", "spend:read", "this API key lacks the required scope (spend:read)"},
      {404, R"({"detail":"Not Found"})", "Not Found", rolling},
      {404, R"({"detail":"not found"})", "not found", "not found"},
      {404, "<html><body>404</body></html>", "", rolling},
      {405, R"({"detail":"Method Not Allowed"})", "Method Not Allowed", rolling},
      {405, R"({"detail":"use PUT"})", "use PUT", "use PUT"},
      {500, "<html>oops</html>", "", "control plane returned 500"},
      {422, R"({"detail": [ {"loc":["body","x"]}, 1 ] })", R"([ {"loc":["body","x"]}, 1 ])",
       R"([ {"loc":["body","x"]}, 1 ])"},
      {400, R"({"detail":null})", "", "control plane returned 400"},
      {400, R"({"detail":42})", "42", "42"},
      {400, R"({"detail":false})", "false", "false"},
      {409, R"({"detail":"a \"quoted\" \u00e9 text"})", "a \"quoted\" é text", "a \"quoted\" é text"},
      {409, R"({"DETAIL":"folded"})", "folded", "folded"},
      {502, R"(["detail"])", "", "control plane returned 502"},
      {503, R"({"detail":"x")", "", "control plane returned 503"},
  };
  for (const auto& c : cases) {
    base::Error err = errorFrom(c.status, c.body);
    const Error* e = err.As<Error>();
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(e->Status, c.status) << c.body;
    EXPECT_EQ(e->Detail, c.detail) << c.body;
    EXPECT_EQ(err.message(), c.text) << c.body;
    // The text must be the same whether it is asked of the general error or of the typed one
    // inside it.
    EXPECT_EQ(e->Message(), c.text) << c.body;
  }
}

TEST(ReachError, TextAndCause) {
  base::Error err = makeReachError("https://api.example", base::CanceledError());
  EXPECT_EQ(err.message(), "cannot reach https://api.example: context canceled");
  ASSERT_NE(err.As<reachError>(), nullptr);
  EXPECT_EQ(err.As<reachError>()->base, "https://api.example");
  // The cause stays in the chain, so a caller can still tell a cancellation from a dead network.
  ASSERT_NE(Unwrap(err), nullptr);
  EXPECT_EQ(Unwrap(err)->message(), "context canceled");
  EXPECT_TRUE(err.Is<base::Canceled>());
  // Still found behind a caller's own words.
  base::Error wrapped = base::Error::Wrapf("could not stop", err);
  EXPECT_TRUE(wrapped.Is<reachError>());
}

// Among the statuses here just 502, 503 and 504 are worth another attempt; 500 and 429 are not.
// The wrapped 503 shows that the search goes through a caller's added words, and a bare
// cancellation is not retried.
TEST(Retryable, ByKind) {
  struct Case {
    base::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {makeReachError("b", base::Error("refused")), true},
      {errorFrom(502, ""), true},
      {errorFrom(503, ""), true},
      {errorFrom(504, ""), true},
      {errorFrom(500, ""), false},
      {errorFrom(429, ""), false},
      {errorFrom(401, ""), false},
      {base::Error::Wrapf("launch", errorFrom(503, "")), true},
      {base::Error("json: cannot unmarshal"), false},
      {base::CanceledError(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(retryable(c.err), c.want) << c.err.message();
}

// In the last row the fourth answer would succeed, but it is never asked for: three attempts are
// the limit, and the error is that of the third, 504. The two rows with three attempts wait 1 s
// and 3 s each, so this test runs for about eight seconds.
TEST(WithRetries, AttemptsAndWaits) {
  struct Case {
    std::vector<std::int64_t> answers;  // status of each attempt in turn; 0 succeeds
    int attempts;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0}, 1, true, ""},
      {{500, 0}, 1, false, "control plane returned 500"},
      {{503, 503, 0}, 3, true, ""},
      {{503, 502, 504, 0}, 3, false, "control plane returned 504"},
  };
  for (const auto& c : cases) {
    std::vector<base::Clock::time_point> times;
    auto st = withRetries(base::Context::Background(), [&]() -> base::Status {
      times.push_back(base::Clock::now());
      // The time was recorded just above, so the size less one is the index of the current
      // attempt.
      std::int64_t status = c.answers[times.size() - 1];
      if (status == 0) return {};
      return std::unexpected(errorFrom(status, ""));
    });
    ASSERT_EQ(static_cast<int>(times.size()), c.attempts);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), c.text);
    }
    if (times.size() >= 2) {
      auto first = times[1] - times[0];
      EXPECT_GE(first, 1s);
      // The upper bounds matter as much as the lower ones: they would catch the two waits being
      // swapped.
      EXPECT_LT(first, 2s);
    }
    if (times.size() >= 3) {
      auto second = times[2] - times[1];
      EXPECT_GE(second, 3s);
      EXPECT_LT(second, 4s);
    }
  }
}

TEST(WithRetries, CancelledWaitReturnsTheLastError) {
  base::Context ctx = base::Context::Background().WithCancel();
  int attempts = 0;
  std::thread canceller([&] {
    // 300 ms falls inside the first wait of one second, after the first attempt has failed.
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto start = base::Clock::now();
  auto st = withRetries(ctx, [&]() -> base::Status {
    ++attempts;
    return std::unexpected(errorFrom(503, R"({"detail":"busy"})"));
  });
  auto took = base::Clock::now() - start;
  canceller.join();
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(st);
  // The result is the error of the attempt, not one about the cancelled context.
  EXPECT_EQ(st.error().message(), "busy");
  // Well under the full second, so the wait was broken off and not merely followed by a check.
  EXPECT_LT(took, 900ms);

  // A context that has already ended makes no second attempt.
  attempts = 0;
  // A reachError would be retried, so the ended context is all that holds back a second attempt
  // here.
  st = withRetries(ctx, [&]() -> base::Status {
    ++attempts;
    return std::unexpected(makeReachError("b", base::Error("down")));
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(st.error().message(), "cannot reach b: down");
}

TEST(IdempotencyKey, FormAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string k = NewIdempotencyKey();
    // Four characters of "cli-" and two digits for each of 16 bytes make 36.
    ASSERT_EQ(k.size(), 36u);
    EXPECT_EQ(k.substr(0, 4), "cli-");
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef", 4), std::string::npos) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The two forms differ in more than the blank: a path segment keeps signs such as ":" and "+",
// which a query value escapes, and a segment of one or two dots is escaped whole, while a query
// keeps it. A letter outside ASCII is escaped byte by byte, so é becomes %C3%A9.
TEST(Escaping, PathAndQuery) {
  struct Case {
    std::string in, path, query;
  };
  const std::vector<Case> cases = {
      {"team a/b", "team%20a%2Fb", "team+a%2Fb"},
      {"4f1c2a9e-0000-4000-8000-000000000001", "4f1c2a9e-0000-4000-8000-000000000001",
       "4f1c2a9e-0000-4000-8000-000000000001"},
      {"a-_.~$&+:=@b", "a-_.~$&+:=@b", "a-_.~%24%26%2B%3A%3D%40b"},
      {"?#%é", "%3F%23%25%C3%A9", "%3F%23%25%C3%A9"},
      {"2026-08-31T22:00:00Z", "2026-08-31T22:00:00Z", "2026-08-31T22%3A00%3A00Z"},
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(UTCText, WholeSecondsInUTC) {
  using std::chrono::sys_days;
  // 2026-09-01 00:00 in a zone two hours east of UTC.
  Time local = sys_days{std::chrono::year{2026} / 9 / 1} - 2h + 999ms;
  EXPECT_EQ(UTCText(local), "2026-08-31T22:00:00Z");
  EXPECT_EQ(UTCText(Time{}), "1970-01-01T00:00:00Z");
}

TEST(New, CutsTrailingSlashes) {
  for (const char* base : {"http://h", "http://h/", "http://h//"}) {
    EXPECT_EQ(New(base, "k").BaseURL, "http://h") << base;
  }
  // Only the slash at the end goes; the path before it stays part of the base.
  EXPECT_EQ(New("http://h/api/", "").BaseURL, "http://h/api");
  Client c = New("http://h", " key ");
  // The blanks around the key are kept, since New does not tidy it.
  EXPECT_EQ(c.Key, " key ");
  EXPECT_EQ(c.HTTP.Timeout, 30s);
}

// An empty base leaves just "/v1/me", which has no scheme to send it by. Such errors lie in the
// settings, so they must not look like a network failure, which withRetries would try again.
TEST(Client, UnusableBaseURLFailsBeforeSending) {
  struct Case {
    std::string base;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ftp://files.example", "unsupported protocol scheme \"ftp\""},
      {"file:///etc", "unsupported protocol scheme \"file\""},
      {"", "parse \"/v1/me\""},
  };
  for (const auto& c : cases) {
    Client client = New(c.base, "k");
    auto me = client.Me(base::Context::Background());
    ASSERT_FALSE(me) << c.base;
    EXPECT_NE(me.error().message().find(c.text), std::string::npos) << me.error().message();
    EXPECT_FALSE(me.error().Is<reachError>()) << c.base;
    EXPECT_FALSE(retryable(me.error()));
  }
}

TEST(Client, UnreachableIsAReachError) {
  // A port that was free a moment ago: nothing listens there.
  Client client = New("http://127.0.0.1:9", "k");
  auto me = client.Me(base::Context::Background());
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Is<reachError>());
  // A search from position 0 that must answer 0 is a test of the beginning alone; what follows is
  // the network layer's own wording.
  EXPECT_EQ(me.error().message().rfind("cannot reach http://127.0.0.1:9: ", 0), 0u)
      << me.error().message();
}

// A keep-alive HTTP/1.1 server on loopback that answers every request with
// {} and records on which connection each request came.
class ConnectionServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  ConnectionServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. Shutting the listener down ends the blocked accept, and after the join no
  // more connections can be added. Shutting the connections down then ends the blocked reads, so
  // their threads can be joined. Descriptors are closed last, so that no thread is left using a
  // number that the system may give out again.
  ~ConnectionServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      // Held for this loop alone: a serving thread takes the same lock to write its log line, so
      // joining it under the lock could hang.
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "METHOD@connection" for each request in order.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  void Accept() {
    // Numbers the connections from 0 in the order they are accepted; this is the number after "@"
    // in the log.
    for (int n = 0;; ++n) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd, n] { Serve(fd, n); });
    }
  }
  void Serve(int fd, int n) {
    // Holds what has been read but not yet handled, and lives across requests because one read may
    // bring the end of one and the start of the next.
    std::string buf;
    char chunk[4096];
    while (true) {
      std::size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      std::string head = buf.substr(0, end);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        // 16 is the length of "Content-Length: ", and stoul stops at the line end. Without the
        // header the length stays 0 and the request has no body.
        length = std::stoul(head.substr(at + 16));
      }
      // The 4 covers the blank line after the headers. The body has to be read in full, or its
      // rest would be taken for the start of the next request.
      while (buf.size() < end + 4 + length) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(got));
      }
      {
        // Logged before the answer is written, so a client that has its answer can rely on the
        // entry being there.
        std::lock_guard<std::mutex> lock(mu_);
        log_.push_back(head.substr(0, head.find(' ')) + "@" + std::to_string(n));
      }
      buf.erase(0, end + 4 + length);
      static constexpr char kAnswer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      // One less than the array's size, to leave out the zero that ends the string.
      if (::write(fd, kAnswer, sizeof kAnswer - 1) < 0) return;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards the vectors below while the threads run.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<std::string> log_;
};

// The GETs and the keyed POST share connection 0, since the HTTP layer may repeat them without
// harm. The DELETE has no key, so do_ asks for a fresh connection, which becomes number 1.
TEST(Client, KeepsConnectionsAliveButSendsUnkeyedChangesOnFreshOnes) {
  ConnectionServer server;
  {
    Client c = New(server.url(), "k");
    auto ctx = base::Context::Background();
    ASSERT_TRUE(c.get(ctx, "/v1/me", nullptr));
    ASSERT_TRUE(c.get(ctx, "/v1/me", nullptr));
    ASSERT_TRUE(c.sendKeyed(ctx, "POST", "/v1/me/instances", "cli-1", nullptr, nullptr));
    // A change without an idempotency key: never on a reused connection, so
    // that the HTTP layer cannot send it twice.
    ASSERT_TRUE(c.send(ctx, "DELETE", "/v1/me/ssh-keys/k", nullptr, nullptr));
    ASSERT_TRUE(c.get(ctx, "/v1/me", nullptr));
  }
  auto log = server.log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(log.begin(), log.begin() + 4)),
            (std::vector<std::string>{"GET@0", "GET@0", "POST@0", "DELETE@1"}));
  // Both connections may be idle by now, and the pool is free to pick either for the last GET.
  EXPECT_TRUE(log[4] == "GET@0" || log[4] == "GET@1") << log[4];
}

}  // namespace
}  // namespace zorvan::api
