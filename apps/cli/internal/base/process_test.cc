#include "base/process.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace zorvan::base
