/*
 * Runs real child processes and checks what they inherit and how they are signalled. The output
 * tests give the child a pipe as standard output, close their own write ends, read to end of file
 * and then collect the child; the signal test works on a sleeping child.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace zorvan::base {
namespace {

TEST(Spawn, ChildEnvironmentSetsReplacesAndRemoves) {
  ::setenv("ZORVAN_PROCESS_TEST_GONE", "secret", 1);
  ::setenv("ZORVAN_PROCESS_TEST_SET", "old", 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SpawnOptions opts;
  opts.stdout_fd = fds[1];
  opts.env = {{"ZORVAN_PROCESS_TEST_SET", "new"}};
  opts.unset_env = {"ZORVAN_PROCESS_TEST_GONE"};
  // The shell's ${NAME-unset} prints the fallback only for a variable that is truly absent, not an
  // empty one. grep then counts matching environment lines, so a leftover old entry would end the
  // output in 2.
  auto pid = Spawn({"sh", "-c",
                    "printf '%s|%s' \"${ZORVAN_PROCESS_TEST_GONE-unset}\" "
                    "\"$ZORVAN_PROCESS_TEST_SET\"; env | grep -c ZORVAN_PROCESS_TEST_SET"},
                   opts);
  ::close(fds[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  auto st = WaitChild(*pid);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  // Removed, replaced (not appended: the variable stands once).
  EXPECT_EQ(out, "unset|new1\n");
  ::unsetenv("ZORVAN_PROCESS_TEST_GONE");
  ::unsetenv("ZORVAN_PROCESS_TEST_SET");
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Spawn, ChildGetsOnlyTheStandardDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec, as a careless library would leave it
  // A second copy of the write end, under a number the child would list if it leaked.
  int stray = ::dup2(fds[1], 57);
  ASSERT_EQ(stray, 57);
  SpawnOptions opts;
  opts.stdout_fd = fds[1];
  // ls runs in a process of its own and lists the shell's descriptors.
  auto pid = Spawn({"sh", "-c", "ls /proc/$$/fd"}, opts);
  ::close(fds[1]);
  ::close(stray);
  ASSERT_TRUE(pid) << pid.error().message();
  // Reaches end of file only because both write ends held here, the stray one included, are closed
  // by now.
  std::string out = ReadAll(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(WaitChild(*pid));
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(Spawn, PidfdSignalsOnlyAnUncollectedChild) {
  auto pid = Spawn({"sleep", "60"});
  ASSERT_TRUE(pid) << pid.error().message();
  auto pidfd = OpenPidfd(*pid);
  ASSERT_TRUE(pidfd) << pidfd.error().message();
  EXPECT_NE(::fcntl(*pidfd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(SignalPidfd(*pidfd, SIGTERM));
  auto st = WaitChild(*pid);
  ASSERT_TRUE(st);
  // The field stays 0 after a normal exit, so this also shows the sleep was cut short.
  EXPECT_EQ(st->signal, SIGTERM);
  // Collected: the descriptor no longer names any process.
  EXPECT_FALSE(SignalPidfd(*pidfd, SIGTERM));
  ::close(*pidfd);
}

}  // namespace
}  // namespace zorvan::base
