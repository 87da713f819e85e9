#include "notify/notify.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
  ASSERT_TRUE(Send("-t", "a\\b")) << "the stand-in failed";
  EXPECT_EQ(Seen(), "--|-t|a\\\\b|1\n-t|a\\b|unset|");
}

TEST_F(SendTest, Failures) {
  Notifier("exit 3\n");
  auto st = Send("t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");

  std::filesystem::remove(dir_ / "notify-send");
  ::setenv("PATH", dir_.c_str(), 1);
  st = Send("t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec: notify-send: No such file or directory");
}

}  // namespace
}  // namespace zorvan::notify
