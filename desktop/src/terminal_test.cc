/*
 * Runs the ssh word list, the size clamp, the terminal writer, the child killer and the channel
 * queue against real pseudo-terminals, a real child process and real threads. Replies land in an
 * Answer through Recorder, while RunUntil turns the default main context by hand, since no main
 * loop runs here and the writer's watch needs one. Blocking reads and pushes go to std::async
 * threads, so the test thread stays free to turn the context or take messages.
 */
#include "terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/process.h"

namespace zorvan::desktop {
namespace {

TEST(SshArgs, WordsForEachKindOfForward) {
  const std::vector<std::string> common = {
      "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
      "LogLevel=ERROR", "-a", "-x", "-o", "ClearAllForwardings=yes", "renter@127.0.0.1"};
  struct Row {
    std::optional<std::string> identity;
    bool only;
    std::vector<std::string> extra;
  };
  const Row rows[] = {
      {std::nullopt, false, {}},
      {std::nullopt, true, {}},  // the flag alone adds nothing
      {"/k/id", false, {"-i", "/k/id"}},
      {"/k/id", true, {"-i", "/k/id", "-o", "IdentitiesOnly=yes"}},
  };
  for (const auto& r : rows) {
    Forward f{2222, "renter", r.identity, r.only};
    std::vector<std::string> want = {"-p", "2222"};
    want.insert(want.end(), r.extra.begin(), r.extra.end());
    want.insert(want.end(), common.begin(), common.end());
    EXPECT_EQ(SshArgs(f), want) << r.identity.value_or("-") << r.only;
  }
  // 13 is two words for the port plus the eleven in `common`; the last of those carries the user
  // name, so a different user leaves the count alone.
  EXPECT_EQ(SshArgs(Forward{22, "u", std::nullopt, false}).size(), 13u);
}

TEST(TerminalCells, SizesBelowTwoBecomeTwo) {
  const std::pair<uint16_t, uint16_t> rows[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {80, 80},
                                                {65535, 65535}};
  for (auto [in, out] : rows) EXPECT_EQ(TerminalCells(in), out) << in;
}

struct Answer {
  bool done = false;
  bool ok = false;
  Json value;
};

// The reply writes through a reference, so the Answer has to outlive it: a test waits for the
// answer before its Answer goes out of scope.
Reply Recorder(Answer& a) {
  return Reply([&a](bool ok, Json v) { a = {true, ok, std::move(v)}; });
}

// Gives up after 30 seconds without failing by itself; the expectations after the call notice what
// is missing. Iterations don't block, so the condition and the deadline are checked even when no
// source is ready.
void RunUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A pseudo-terminal in raw mode whose slave side nobody reads yet.
struct Pty {
  int master = -1;
  int slave = -1;
  // Raw mode turns off echo, line buffering and character translation, so the bytes read from the
  // slave can be compared one for one with those written to the master.
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    grantpt(master);
    unlockpt(master);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

TEST(PtyWriter, QueuesWhatTheTerminalCannotTakeAndAnswersInOrder) {
  Pty pty;
  auto child = std::make_shared<ChildState>();
  // The writer owns its descriptor, so it gets a duplicate and Pty still closes its own.
  // Duplicates share the O_NONBLOCK flag that the master was opened with.
  auto writer = std::make_shared<PtyWriter>(fcntl(pty.master, F_DUPFD_CLOEXEC, 3), child);
  std::string big(1 << 20, 'x');
  // Puts a changing letter at every 997th byte ('a' at 0, 'j' at 997, 's' at 1994), so a lost or
  // swapped piece shows up in the comparison.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  Answer first, second, empty;
  // Far more than the terminal holds: the call returns at once, unanswered.
  writer->Write(big, Recorder(first));
  writer->Write("tail", Recorder(second));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(first.done);
  EXPECT_FALSE(second.done);

  // Someone reads the far side: the queue drains in order and both answer.
  auto read_all = std::async(std::launch::async, [&] {
    std::string got;
    char buf[65536];
    // The 4 is the length of "tail". The loop has to count bytes, because both ends stay open and
    // no end of file would stop it.
    while (got.size() < big.size() + 4) {
      ssize_t n = read(pty.slave, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  });
  // Waiting for the second answer is enough: writes are answered in order, so the first must be in
  // by then.
  RunUntil([&] { return second.done; });
  EXPECT_TRUE(first.done && first.ok);
  EXPECT_TRUE(second.done && second.ok);
  EXPECT_EQ(read_all.get(), big + "tail");

  // Nothing to write: answered at once.
  writer->Write("", Recorder(empty));
  RunUntil([&] { return empty.done; });
  EXPECT_TRUE(empty.ok);

  // Once ssh is collected, what waits and what comes later fail at once.
  Answer stuck, late;
  writer->Write(big, Recorder(stuck));
  writer->ChildCollected();
  writer->Write("x", Recorder(late));
  RunUntil([&] { return stuck.done && late.done; });
  // "Input/output error" is the system's text for EIO; waiting and late writes are expected to
  // report the same one.
  const Json want = std::string(kNotAcceptedText) + "Input/output error";
  EXPECT_FALSE(stuck.ok);
  EXPECT_EQ(stuck.value, want);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.value, want);

  // A closed terminal fails what still waits.
  Answer pending;
  auto other = std::make_shared<PtyWriter>(fcntl(pty.master, F_DUPFD_CLOEXEC, 3),
                                           std::make_shared<ChildState>());
  other->Write(big, Recorder(pending));
  // Drops the test's only strong reference with the write still queued, so the answer has to come
  // from the destructor.
  other.reset();
  RunUntil([&] { return pending.done; });
  EXPECT_EQ(pending.value, Json(kTerminalClosedText));
}

TEST(ChildKiller, HangsUpOnlyAChildNotYetCollected) {
  auto pid = base::Spawn({"sleep", "30"});
  ASSERT_TRUE(pid);
  auto state = std::make_shared<ChildState>();
  auto pidfd = base::OpenPidfd(*pid);
  ASSERT_TRUE(pidfd);
  ChildKiller killer(*pidfd, state);
  EXPECT_TRUE(killer.HangUp());
  int st = 0;
  ASSERT_EQ(waitpid(*pid, &st, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP);
  // The test does the reader thread's part: it waits for the child, then sets the flag. From there
  // on HangUp must refuse.
  state->collected = true;
  EXPECT_FALSE(killer.HangUp());
}

TEST(ChannelQueue, BoundedInOrderAndClosable) {
  ChannelQueue q(1000);
  auto first = q.Push({true, std::string(600, 'a')});
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);  // the first message asks for delivery
  auto second = q.Push({false, "{}"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // already asked

  // Full: a writer waits until a message is taken.
  auto blocked = std::async(std::launch::async, [&] { return q.Push({true, std::string(500, 'c')}); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  bool more = false;
  auto m = q.Take(&more);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, std::string(600, 'a'));
  EXPECT_TRUE(more);
  // Waiting for the blocked push here makes sure its message is queued before the next two takes,
  // the second of which expects it.
  ASSERT_TRUE(blocked.get());
  EXPECT_EQ(q.Take(&more)->data, "{}");
  EXPECT_EQ(q.Take(&more)->data.size(), 500u);
  EXPECT_FALSE(more);
  // Ran dry: the next message asks for delivery again.
  EXPECT_TRUE(*q.Push({true, std::string(900, 'd')}));

  // Closing wakes a waiting writer with a failure; later pushes fail too.
  auto waiting = std::async(std::launch::async, [&] { return q.Push({true, "e"}); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  q.Close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(q.Push({true, "f"}));
  // The message of 900 letters was never taken, yet a closed queue hands out nothing.
  EXPECT_FALSE(q.Take(&more));
}

}  // namespace
}  // namespace zorvan::desktop
