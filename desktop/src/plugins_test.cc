#include "plugins.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace zorvan::desktop {
namespace {

using Kind = ChildEvent::Kind;

StartedChild Sh(const std::string& script) {
  auto c = StartChild("/bin/sh", {"-c", script});
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// Every event until the queue closes, as "out:", "err:" and "end:" entries.
std::vector<std::string> Drain(ChildEvents& events) {
  std::vector<std::string> seen;
  while (auto e = events.Next()) {
    switch (e->kind) {
      case Kind::kStdout: seen.push_back("out:" + e->data); break;
      case Kind::kStderr: seen.push_back("err:" + e->data); break;
      case Kind::kReadError: seen.push_back("readerror:" + e->data); break;
      case Kind::kTerminated:
        seen.push_back(e->code ? "end:code " + std::to_string(*e->code)
                               : "end:signal " + std::to_string(e->signal.value_or(-1)));
        break;
    }
  }
  return seen;
}

std::vector<std::string> Only(const std::vector<std::string>& seen, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& s : seen)
    if (s.starts_with(prefix)) out.push_back(s);
  return out;
}

TEST(StartChild, LinesKeepTheirTerminatorsAndTheEndComesLast) {
  auto c = Sh("printf 'a\\nb\\r\\n\\nc'; printf 'e1\\ne2' >&2; exit 3");
  auto seen = Drain(c.events);
  EXPECT_EQ(Only(seen, "out:"),
            (std::vector<std::string>{"out:a\n", "out:b\r\n", "out:\n", "out:c"}));
  EXPECT_EQ(Only(seen, "err:"), (std::vector<std::string>{"err:e1\n", "err:e2"}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "end:code 3");
  EXPECT_FALSE(c.events.Next());  // closed
}

TEST(StartChild, EndWaitsForOutputThatOutlivesTheChild) {
  // The child exits at once; a grandchild keeps its output open and writes later.
  auto c = Sh("(sleep 0.5; echo late) & exit 0");
  EXPECT_EQ(Drain(c.events), (std::vector<std::string>{"out:late\n", "end:code 0"}));
}

TEST(StartChild, ASignalEndsWithoutACode) {
  auto c = Sh("echo bye >&2; kill -TERM $$");
  EXPECT_EQ(Drain(c.events),
            (std::vector<std::string>{"err:bye\n", "end:signal " + std::to_string(SIGTERM)}));
}

TEST(StartChild, WritesReachStdinAndDroppingTheHandleOnlyClosesIt) {
  signal(SIGPIPE, SIG_IGN);
  auto c = Sh("read line; echo \"got $line\"; cat; echo 'input ended'");
  ASSERT_TRUE(c.child.Write("hello\n"));
  ASSERT_TRUE(c.child.Write("more\n"));
  { ChildHandle gone = std::move(c.child); }
  // Not signalled: the child saw the end of its input and exited by itself.
  EXPECT_EQ(Drain(c.events), (std::vector<std::string>{"out:got hello\n", "out:more\n",
                                                       "out:input ended\n", "end:code 0"}));
}

TEST(StartChild, NobodyListeningNeverBlocksTheChild) {
  // Far more than a pipe holds; with the events dropped the child still
  // writes it all, ends and is collected.
  auto c = Sh("head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; exit 0");
  pid_t pid = c.child.pid();
  { ChildEvents gone = std::move(c.events); }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(kill(pid, 0), 0) << "the child was not collected";
}

TEST(StartChild, SerialsDifferAndAMissingProgramFails) {
  auto a = Sh("exit 0");
  auto b = Sh("exit 0");
  EXPECT_NE(a.child.serial(), b.child.serial());
  auto missing = StartChild("/nonexistent/zorvan", {"tunnel"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace zorvan::desktop
