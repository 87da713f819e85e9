#include "notify/notify.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorvan::notify {
namespace {

TEST(Command, ArgumentsAndEnvironment) {
  struct Case {
    std::string title, body, wantBody;
  } cases[] = {
      {"Rental a stopped", "Billing has stopped.", "Billing has stopped."},
      {"-n", "C:\\temp\\new", "C:\\\\temp\\\\new"},
      {"say \"hi\"", "a\nb \\\\ c\\", "a\nb \\\\\\\\ c\\\\"},
  };
  for (const auto& c : cases) {
    Prepared p = Command(c.title, c.body);
    EXPECT_EQ(p.argv, (std::vector<std::string>{"notify-send", "--", c.title, c.wantBody})) << c.title;
    // The variables carry the texts as they are, without doubling.
    EXPECT_EQ(p.options.env, (std::vector<std::pair<std::string, std::string>>{{"ZORVAN_TITLE", c.title},
                                                                               {"ZORVAN_BODY", c.body}}));
    EXPECT_EQ(p.options.unset_env, std::vector<std::string>{"ZORVAN_API_KEY"});
    EXPECT_TRUE(p.options.search_path);
  }
}

// A stand-in notifier on PATH that writes what it got to a file.
class SendTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("notify-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("ZORVAN_TITLE");
    ::unsetenv("ZORVAN_API_KEY");
    std::filesystem::remove_all(dir_);
  }
  void Notifier(const std::string& script) {
    auto path = dir_ / "notify-send";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
  }
  std::string Seen() {
    std::ifstream in(dir_ / "seen");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  std::string oldPath_;
};

TEST_F(SendTest, ChildSeesArgumentsAndVariables) {
  ::setenv("ZORVAN_TITLE", "inherited", 1);
  ::setenv("ZORVAN_API_KEY", "zk_secret", 1);
  Notifier("out=\"$(dirname \"$0\")/seen\"\n"
           "printf '%s|' \"$@\" > \"$out\"\n"
           "env | grep -c '^ZORVAN_TITLE=' >> \"$out\"\n"
           "printf '%s|%s|%s|' \"$ZORVAN_TITLE\" \"$ZORVAN_BODY\" \"${ZORVAN_API_KEY-unset}\" >> \"$out\"\n"
           "cat >> \"$out\"; echo to-stdout; echo to-stderr >&2\n");
  ASSERT_TRUE(Send(base::Context::Background(), "-t", "a\\b")) << "the stand-in failed";
  EXPECT_EQ(Seen(), "--|-t|a\\\\b|1\n-t|a\\b|unset|");
}

TEST_F(SendTest, Failures) {
  // 1 + 600 × 2 bytes: the kept 1024 bytes end inside the 512th "é".
  std::string long_line = "a";
  for (int i = 0; i < 600; ++i) long_line += "\xc3\xa9";
  struct Case {
    std::string name, script, want;
  } cases[] = {
      {"silent", "exit 3\n", "exit status 3"},
      {"its reason, as it came", "printf 'cannot \\033[31mshow\\tit\\r\\nsecond line\\n' >&2; exit 1\n",
       "exit status 1: cannot \x1b[31mshow\tit"},
      {"the first line of a flood", "echo first >&2; head -c 1048576 /dev/zero >&2; exit 4\n",
       "exit status 4: first"},
      {"an empty first line", "printf '\\nlater\\n' >&2; exit 1\n", "exit status 1"},
      {"a long line, cut between characters", "printf '" + long_line + "' >&2; exit 1\n",
       "exit status 1: " + long_line.substr(0, 1023)},
      {"killed", "echo going >&2; kill -TERM $$\n", "signal: terminated: going"},
  };
  for (const auto& c : cases) {
    Notifier(c.script);
    auto st = Send(base::Context::Background(), "t", "b");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }

  std::filesystem::remove(dir_ / "notify-send");
  ::setenv("PATH", dir_.c_str(), 1);
  auto st = Send(base::Context::Background(), "t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec: notify-send: No such file or directory");
}

// A notifier that writes much more than a pipe holds to its standard error
// and then succeeds has succeeded, and is not held up by its writing.
TEST_F(SendTest, TalkativeNotifierSucceeds) {
  Notifier("head -c 4194304 /dev/zero >&2; echo done > \"$(dirname \"$0\")/seen\"\n");
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(Send(base::Context::Background(), "t", "b", std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_EQ(Seen(), "done\n");
}

// Whether a process is gone, or (for one that is not our child, so not ours
// to collect) at least no longer running.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) != "Z";
}

bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Whether a process that was sent SIGKILL stops within a few seconds: the
// signal is taken when the process next runs, which on a busy machine can
// take a moment.
bool stops(pid_t pid) {
  for (int i = 0; i < 500 && running(pid); ++i) ::usleep(10'000);
  return !running(pid);
}

// The stand-in's pid and the pid of a child it started, written before it
// goes to sleep; read once both are there.
std::vector<pid_t> Pids(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    if (pids.size() == 2) return pids;
    ::usleep(10'000);
  }
  return {};
}

constexpr char kHangs[] =
    "pids=\"$(dirname \"$0\")/pids\"\n"
    "sleep 600 & echo $$ $! > \"$pids.tmp\"; mv \"$pids.tmp\" \"$pids\"\n"
    "wait\n";

TEST_F(SendTest, EndedAfterItsTime) {
  Notifier(kHangs);
  auto began = std::chrono::steady_clock::now();
  auto st = Send(base::Context::Background(), "t", "b", std::chrono::milliseconds(1500));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "notify-send did not finish within 1.5s");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(6));
  auto pids = Pids(dir_ / "pids");
  ASSERT_EQ(pids.size(), 2u);
  // The notifier was collected; what it started was ended with it.
  EXPECT_TRUE(gone(pids[0]));
  EXPECT_TRUE(stops(pids[1]));
}

TEST_F(SendTest, EndedWithItsContext) {
  Notifier(kHangs);
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    Pids(dir_ / "pids");
    ctx.Cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto st = Send(ctx, "t", "b", std::chrono::seconds(60));
  auto took = std::chrono::steady_clock::now() - began;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is<base::Canceled>()) << st.error().message();
  EXPECT_LT(took, std::chrono::seconds(10));
  auto pids = Pids(dir_ / "pids");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(gone(pids[0]));
  EXPECT_TRUE(stops(pids[1]));
}

TEST_F(SendTest, NothingStartsOnceTheContextEnded) {
  Notifier("echo started > \"$(dirname \"$0\")/seen\"\n");
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto st = Send(ctx, "t", "b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is<base::Canceled>());
  EXPECT_EQ(Seen(), "");
}

}  // namespace
}  // namespace zorvan::notify
