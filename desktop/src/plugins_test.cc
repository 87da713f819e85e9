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

TEST(LineSplitter, CutsLinesAndBoundsTheUnfinishedOne) {
  constexpr size_t M = LineSplitter::kMaxUnfinished;
  const std::string x(M, 'x');
  const std::string smile = "\xF0\x9F\x98\x80";  // one character, four bytes
  struct Row {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> events;  // the last ones come from the end of output
  } rows[] = {
      {"lines split across reads", {"ab", "c\nd", "e\n", "", "f"}, {"abc\n", "de\n", "f"}},
      {"several lines in one read", {"a\n\nb\n"}, {"a\n", "\n", "b\n"}},
      {"CR stays in its line, only LF ends one",
       {"a\r", "\nb\r\r\n", "c\rd\n\r"},
       {"a\r\n", "b\r\r\n", "c\rd\n", "\r"}},
      {"UTF-8 and invalid bytes pass unchanged",
       {"\xC3\xA9", "t\xC3", "\xA9\xFF\n"},
       {"\xC3\xA9t\xC3\xA9\xFF\n"}},
      {"exactly the limit, then its terminator", {x, "\n"}, {x + "\n"}},
      {"exactly the limit, then the end", {x}, {x}},
      {"the limit with CR LF after it", {x + "\r\n"}, {x, "\r\n"}},
      {"one byte over the limit", {x + "y"}, {x, "y"}},
      {"one byte over, then a terminator", {x, "y\nz"}, {x, "y\n", "z"}},
      {"a character across the limit is not cut",
       {std::string(M - 2, 'a') + smile + "b\n"},
       {std::string(M - 2, 'a'), smile + "b\n"}},
      {"invalid bytes at the limit are cut like any",
       {std::string(M - 1, 'a') + "\xFF\xFF"},
       {std::string(M - 1, 'a') + "\xFF", "\xFF"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LineSplitter s;
    std::vector<std::string> got;
    auto emit = [&](std::string line) { got.push_back(std::move(line)); };
    for (const auto& read : r.reads) s.Feed(read, emit);
    s.Finish(emit);
    ASSERT_EQ(got.size(), r.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size(), r.events[i].size()) << "event " << i;
      EXPECT_TRUE(got[i] == r.events[i]) << "event " << i;
    }
  }
}

TEST(LineSplitter, ALineOfManyMebibytesNeverKeepsMoreThanTheLimit) {
  constexpr size_t M = LineSplitter::kMaxUnfinished;
  // 3.5 MiB without a terminator, in reads of 64 KiB, with a character of
  // two bytes at every 3rd byte so that some reads end inside one.
  std::string line;
  while (line.size() < 7 * M / 2) line += (line.size() % 3 == 0) ? "\xC3\xA9" : "z";
  LineSplitter s;
  std::vector<std::string> got;
  auto emit = [&](std::string piece) { got.push_back(std::move(piece)); };
  for (size_t at = 0; at < line.size(); at += 65536) {
    s.Feed(std::string_view(line).substr(at, 65536), emit);
    ASSERT_LE(s.unfinished(), M);
  }
  s.Finish(emit);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    // Full pieces, short of the limit only by the one byte of a character
    // that they would have cut.
    EXPECT_LE(got[i].size(), M);
    EXPECT_GE(got[i].size(), M - 1);
    EXPECT_NE(static_cast<unsigned char>(got[i].back()), 0xC3) << "piece " << i;
  }
  EXPECT_TRUE(got[0] + got[1] + got[2] + got[3] == line);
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
