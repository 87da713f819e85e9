/*
 * Tests the settings file: its JSON layout, what decoding takes and refuses, loading, saving, and
 * how the environment overrides saved values. The encode and decode tests work on strings alone,
 * while the ConfigFile tests use real files in a fresh temporary folder that SetUp names in
 * XDG_CONFIG_HOME. SetUp also clears the two overriding variables, so settings from the caller's
 * shell cannot leak in. Environment and umask belong to the whole process, so these tests must not
 * run in parallel threads of one process.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zorvan/endpoints.h"

namespace zorvan::config {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Each test gets its own configuration folder through XDG_CONFIG_HOME.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zorvan-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ::unsetenv(kEnvKey);
    ::unsetenv(kEnvAPI);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path dir() const { return root_ / "zorvan"; }
  fs::path file() const { return dir() / "config.json"; }
  fs::path root_;
};

TEST(ConfigEncode, Layout) {
  struct Case {
    Config in;
    std::string want;
  } cases[] = {
      {{"", ""}, "{\n  \"api_key\": \"\"\n}\n"},
      {{"zorvan_abc", ""}, "{\n  \"api_key\": \"zorvan_abc\"\n}\n"},
      {{"zorvan_abc", "http://127.0.0.1:9/"},
       "{\n  \"api_key\": \"zorvan_abc\",\n  \"base_url\": \"http://127.0.0.1:9/\"\n}\n"},
      // Texts are escaped as the control-plane client escapes them.
      {{"a\"b\\c<d>&e\tf\x01g\xe2\x80\xa8h\xffi", ""},
       "{\n  \"api_key\": \"a\\\"b\\\\c\\u003cd\\u003e\\u0026e\\tf\\u0001g\\u2028h\\ufffdi\"\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want);
    auto back = Decode(c.want);
    ASSERT_TRUE(back) << back.error().message();
    // The byte FF is written as U+FFFD, so that key cannot read back as it was; the other cases
    // must round-trip exactly.
    if (c.in.APIKey.find('\xff') == std::string::npos) {
      EXPECT_EQ(back->APIKey, c.in.APIKey);
      EXPECT_EQ(back->BaseURL, c.in.BaseURL);
    }
  }
}

TEST(ConfigDecode, Members) {
  struct Case {
    std::string in;
    std::string key, url;
  } cases[] = {
      {R"({"api_key":"k","base_url":"u"})", "k", "u"},
      {R"({"API_KEY":"k","Base_Url":"u"})", "k", "u"},         // any letter case
      {R"({"api_key":"a","API_KEY":"b"})", "b", ""},            // the later one wins
      {R"({"api_key":"k","other":[1,{"x":2}],"n":3})", "k", ""},  // other members ignored
      {R"({"api_key":null})", "", ""},
      {"null", "", ""},
      {" \n{}\t", "", ""},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->APIKey, c.key) << c.in;
    EXPECT_EQ(got->BaseURL, c.url) << c.in;
  }
}

// The cases cover empty and blank text, a cut-off object, members of the wrong type, top-level
// values that are not objects, and text after the object.
TEST(ConfigDecode, Refuses) {
  for (std::string in : {"", "   ", "{", "{\"api_key\":1}", "[]", "\"k\"", "{} x", "{\"base_url\":true}"}) {
    EXPECT_FALSE(Decode(in)) << in;
  }
}

TEST_F(ConfigFile, MissingFileIsEmpty) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->APIKey, "");
  // Loading only reads, so it must not create the folder.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ConfigFile, NotJSONNamesThePath) {
  // An empty file differs from a missing one: it fails to decode, while a missing file loads as an
  // empty Config.
  for (std::string bad : {"", "not json", "{\"api_key\": 7}"}) {
    fs::create_directories(dir());
    WriteFile(file(), bad);
    auto c = Load();
    ASSERT_FALSE(c);
    // rfind from position 0 can match only at the start, so this pins the prefix and leaves the
    // decoder's own wording free.
    EXPECT_EQ(c.error().message().rfind(file().string() + " is not valid JSON: ", 0), 0u) << c.error().message();
  }
}

TEST_F(ConfigFile, UnreadableFileIsThePlatformsError) {
  // On Linux a folder opens read-only without error and the read then fails with EISDIR, so this
  // reaches the loader's read error, not its open error.
  fs::create_directories(file());  // a folder where the file should be
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find(file().string()), std::string::npos);
  EXPECT_EQ(c.error().message().find("not valid JSON"), std::string::npos);
}

TEST_F(ConfigFile, NoConfigFolder) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The value is copied because getenv's pointer may not survive the change to the environment.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  auto p = Path();
  auto c = Load();
  auto s = Config{"zorvan_x", ""}.Save();
  // HOME comes back before the first assertion: a failed ASSERT returns at once and would leave
  // later tests without it.
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "cannot locate a config directory: $HOME is not defined");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), p.error().message());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), p.error().message());
}

TEST_F(ConfigFile, SaveCreatesPrivateFolderAndFile) {
  ::umask(022);
  Config c{"zorvan_secret", "http://127.0.0.1:1"};
  ASSERT_TRUE(c.Save());
  struct stat st;
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // The mask 07777 drops the file type bits. The umask of 022 takes nothing from 0700 or 0600, so
  // these are the modes Save asks for.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(file()), Encode(c));
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->APIKey, "zorvan_secret");
  EXPECT_EQ(back->BaseURL, "http://127.0.0.1:1");
}

TEST_F(ConfigFile, ExistingFolderKeepsItsModeAndFileIsReplaced) {
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  WriteFile(file(), "{\"api_key\":\"old\",\"extra\":1}");
  ::chmod(file().c_str(), 0644);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  ASSERT_TRUE((Config{"zorvan_new", ""}.Save()));
  struct stat st;
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The old 0644 is not inherited, because the rename puts the temporary file, created with 0600,
  // in its place. The "extra" member goes too, as Encode writes only the Config's own settings.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(file()), "{\n  \"api_key\": \"zorvan_new\"\n}\n");
}

TEST_F(ConfigFile, StaleTemporaryFileIsRemovedNotFollowed) {
  fs::create_directories(dir());
  // A leftover temporary file, and one that is a symlink to a victim file:
  // neither may receive the key.
  fs::path victim = root_ / "victim";
  WriteFile(victim, "untouched");
  fs::create_symlink(victim, file().string() + ".tmp");
  // The exclusive create fails with EEXIST on the symlink, unlink removes the link and not its
  // target, and the second create makes a regular file.
  ASSERT_TRUE((Config{"zorvan_k1", ""}.Save()));
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ReadFile(file()), Encode(Config{"zorvan_k1", ""}));

  // The stale text is longer than the new JSON, so reusing the file without truncating it would
  // leave a visible tail.
  WriteFile(file().string() + ".tmp", "stale bytes, longer than the new file will be ..........");
  ::chmod((file().string() + ".tmp").c_str(), 0666);
  ASSERT_TRUE((Config{"zorvan_k2", ""}.Save()));
  EXPECT_EQ(ReadFile(file()), Encode(Config{"zorvan_k2", ""}));
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(ConfigFile, SaveFailsWhenFolderCannotBeMade) {
  // Save finds a regular file at the folder's path and stops with ENOTDIR before it creates a
  // temporary file.
  WriteFile(root_ / "zorvan", "a file, not a folder");
  auto s = Config{"zorvan_k", ""}.Save();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find((root_ / "zorvan").string()), std::string::npos);
}

// On a read-only file system the error names the write that failed, never
// the removal of a temporary file that was not there. The folder is made
// read-only in a mount namespace of a child process (this needs root, as the
// suite has).
TEST_F(ConfigFile, ReadOnlyFolderNamesTheFailedWrite) {
  // The folder must exist before the mount turns read-only, so that Save gets past making it and
  // fails at creating the temporary file.
  fs::create_directories(dir());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its result through the pipe, as an assertion failing here would be recorded
  // only in its own copy of the test state. It leaves by _exit, which skips the exit handlers and
  // stream buffers inherited from the parent.
  if (pid == 0) {
    ::close(out[0]);
    std::string msg;
    // The order matters: a namespace of its own, then private propagation so that later mounts do
    // not reach the parent's, then root_ bound onto itself, since only a mount point can be
    // remounted read-only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      msg = std::string("cannot make a read-only mount: ") + std::strerror(errno);
    } else {
      auto saved = Config{"zorvan_k", ""}.Save();
      msg = saved ? "saved" : saved.error().message();
    }
    (void)!::write(out[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string msg;
  char buf[512];
  // read returns 0 only once all write ends are closed, so the parent closes its own copy before
  // this loop; otherwise it would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  // EROFS is not EEXIST, so Save skips the unlink and reports the create. The system's text
  // appears with its first letter in lower case.
  EXPECT_EQ(msg, "cannot write " + file().string() + ": read-only file system");
}

TEST_F(ConfigFile, EnvironmentGoesFirstAndEmptyCountsAsUnset) {
  Config c{"saved", ""};
  EXPECT_EQ(c.Key(), "saved");
  EXPECT_EQ(c.API(), endpoints::kDefaultAPI);
  c.BaseURL = "http://file/";
  EXPECT_EQ(c.API(), "http://file/");
  ::setenv(kEnvKey, "", 1);
  ::setenv(kEnvAPI, "", 1);
  EXPECT_EQ(c.Key(), "saved");
  EXPECT_EQ(c.API(), "http://file/");
  ::setenv(kEnvKey, "zorvan_env", 1);
  ::setenv(kEnvAPI, "http://env//", 1);
  EXPECT_EQ(c.Key(), "zorvan_env");
  // The environment's URL replaces the saved one as it stands, with both trailing slashes.
  EXPECT_EQ(c.API(), "http://env//");
  Config empty;
  ::unsetenv(kEnvKey);
  EXPECT_EQ(empty.Key(), "");
}

}  // namespace
}  // namespace zorvan::config
