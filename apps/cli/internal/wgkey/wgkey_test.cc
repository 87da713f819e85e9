/*
 * Checks the key code against WireGuard's own `wg` tool, which must be installed, and against real
 * files in temporary folders. The file tests mostly point ZORVAN_WG_KEY at a path, call
 * LoadOrCreate or load, then compare exact error texts, modes and the folder's full listing, so a
 * leftover temporary fails them. They change the environment, working directory and file-creation
 * mask of the whole process; the fixture's EnvGuard restores these after each test, so the tests
 * must not run side by side in one process.
 */
#include "wgkey/wgkey.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "wgkey/keyfile.h"
#include "wgkey/test_util.h"

namespace zorvan::wgkey {
namespace {

using keytest::EnvGuard;
using keytest::ModeOf;
using keytest::Names;
using keytest::ReadAll;
using keytest::Sh;
using keytest::TempDir;
using keytest::WriteAll;

// What WireGuard's own tools derive for a private key.
std::string WgPubkey(const std::string& private_key) {
  // The key goes in through standard input, and the line feed that the tool prints after its
  // answer is trimmed before comparing.
  auto r = Sh("wg pubkey", private_key + "\n");
  EXPECT_EQ(r.status, 0) << "wg pubkey failed";
  return std::string(TrimSpace(r.out));
}

TEST(PublicFor, AgreesWithWireGuardTools) {
  // Random keys, and keys whose bits the X25519 clamping changes.
  std::vector<std::string> keys = {Base64(std::string(32, '\0')), Base64(std::string(32, '\xff')),
                                   Base64(std::string(32, '\x07'))};
  // Generate's own public half is compared here; the loop below sends all eight private keys
  // through PublicFor as well.
  for (int i = 0; i < 5; ++i) {
    auto pair = Generate();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->Public, WgPubkey(pair->Private));
    keys.push_back(pair->Private);
  }
  for (const auto& k : keys) {
    auto pub = PublicFor(k);
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(*pub, WgPubkey(k)) << "private key " << k;
  }
}

TEST(Generate, StoresTheDrawnBytesUnclamped) {
  // Over a few keys some low bit of the first byte is set: the stored key is
  // the random draw, not the clamped scalar.
  bool low_bits_seen = false;
  for (int i = 0; i < 16 && !low_bits_seen; ++i) {
    auto pair = Generate();
    ASSERT_TRUE(pair);
    auto raw = DecodeBase64(pair->Private);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 32u);
    // Clamping clears the low three bits of byte 0 and the top bit of byte 31. A random draw has
    // all four clear once in 16, so sixteen such draws in a row have a chance of 1 in 2^64.
    low_bits_seen = ((*raw)[0] & 7) != 0 || ((*raw)[31] & 0x80) != 0;
  }
  EXPECT_TRUE(low_bits_seen);
}

// Gives each test a folder of its own and an environment without the key variables. Members are
// built top to bottom and destroyed in reverse: `path` needs `dir`, and `env` puts the working
// directory back after the folder has been removed.
class KeyFile : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir dir;
  std::string path = dir / "wg.key";
};

TEST_F(KeyFile, KeyTexts) {
  const std::string key = Generate()->Private;
  const std::string pub = WgPubkey(key);
  // 36 bytes encode to 48 characters without padding: valid base64 that passes the decoder and
  // fails only at the size check.
  const std::string b36 = Base64(std::string(36, 'x'));
  // The offsets in the errors count from the start of the trimmed text. Without its final '=' the
  // key runs out at 43; the comma in "hello, world" is byte 5; with two keys, 44 characters and a
  // skipped line feed put the start of the second key at 45.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads, with Private == key
  } cases[] = {
      {"bare", key + "\n", ""},
      {"surrounding blanks, CR and LFs", "  \t" + key + "\r\n\n", ""},
      {"no line feed", key, ""},
      {"unicode white space around", "\u00a0" + key + "\u3000\n", ""},
      {"empty", "",
       path + " does not contain a usable key: not a valid X25519 private key: "
              "invalid private key size: 0 bytes, want 32"},
      {"only white space", " \n\r\n", path + " does not contain a usable key: not a valid X25519 "
                                             "private key: invalid private key size: 0 bytes, want 32"},
      {"43 characters", key.substr(0, 43),
       path + " does not contain a usable key: private key is not valid base64: "
              "illegal base64 data at input byte 43"},
      {"36 bytes", b36 + "\n",
       path + " does not contain a usable key: not a valid X25519 private key: "
              "invalid private key size: 36 bytes, want 32"},
      {"junk", "hello, world\n",
       path + " does not contain a usable key: private key is not valid base64: "
              "illegal base64 data at input byte 5"},
      {"two keys", key + "\n" + key + "\n",
       path + " does not contain a usable key: private key is not valid base64: "
              "illegal base64 data at input byte 45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path, c.text);
    auto loaded = load(path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      ASSERT_TRUE(loaded->has_value());
      // Private must be the bare key, which shows that the surrounding white space is dropped and
      // not carried into the pair.
      EXPECT_EQ((*loaded)->Private, key);
      EXPECT_EQ((*loaded)->Public, pub);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
      // An unusable key is reported and never replaced.
      env.Set("ZORVAN_WG_KEY", path);
      // LoadOrCreate has to pass on load's error word for word, before it draws a key or makes a
      // temporary.
      auto again = LoadOrCreate();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), c.error);
      EXPECT_EQ(ReadAll(path), c.text);
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"wg.key"});
    }
  }
}

TEST_F(KeyFile, MissingFileIsNoError) {
  auto loaded = load(dir / "absent");
  ASSERT_TRUE(loaded);
  // Success with an empty optional is what tells LoadOrCreate to create a key; an error would stop
  // it.
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(KeyFile, UnreadableFileIsTheReadError) {
  ::mkdir(path.c_str(), 0700);  // a folder where the key should be
  env.Set("ZORVAN_WG_KEY", path);
  auto pair = LoadOrCreate();
  ASSERT_FALSE(pair);
  // The operation named is "read": opening a folder for reading works, and the failure comes with
  // the first read. It must not count as a missing file.
  EXPECT_EQ(pair.error().message(), "read " + path + ": is a directory");
}

TEST_F(KeyFile, CreatesOnceWithModes) {
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    // A fresh folder for each mask; otherwise the second round would load the first round's key
    // and create nothing.
    TempDir d;
    const std::string key_path = d / "a/b/zorvan/wg.key";
    env.Set("ZORVAN_WG_KEY", key_path);
    ::umask(mask);
    auto made = LoadOrCreate();
    ASSERT_TRUE(made) << made.error().message();
    // Mask 0 shows that 0600 is set by the code itself and is not left over from a strict mask.
    EXPECT_EQ(ModeOf(key_path), 0600u);
    // All three masks touch only group and other bits, so the result is 0700 each time. The
    // innermost and the outermost new folder are both checked.
    EXPECT_EQ(ModeOf(d / "a/b/zorvan"), 0700u & ~mask);
    EXPECT_EQ(ModeOf(d / "a"), 0700u & ~mask);
    EXPECT_EQ(ReadAll(key_path), made->Private + "\n");
    // 44 characters of base64 and the line feed.
    EXPECT_EQ(ReadAll(key_path).size(), 45u);
    EXPECT_EQ(made->Public, WgPubkey(made->Private));
    EXPECT_EQ(Names(d / "a/b/zorvan"), std::vector<std::string>{"wg.key"});
    // From now on every load gives the same pair.
    auto again = LoadOrCreate();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Private, made->Private);
    EXPECT_EQ(again->Public, made->Public);
    auto loaded = load(key_path);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->Public, made->Public);
  }
}

// 0751 has bits outside 0700, so a folder reset to the creation mode would show.
TEST_F(KeyFile, ExistingFolderKeepsItsMode) {
  ::chmod(dir.path().c_str(), 0751);
  env.Set("ZORVAN_WG_KEY", path);
  ASSERT_TRUE(LoadOrCreate());
  EXPECT_EQ(ModeOf(dir.path()), 0751u);
}

TEST_F(KeyFile, RelativePathIsTheWorkingDirectorys) {
  // The fixture restores the working directory and the mask set here.
  std::filesystem::current_path(dir.path());
  env.Set("ZORVAN_WG_KEY", "keys/wg.key");
  ::umask(0);
  auto made = LoadOrCreate();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(ModeOf(dir / "keys"), 0700u);
  EXPECT_EQ(ModeOf(dir / "keys/wg.key"), 0600u);
  EXPECT_EQ(ReadAll(dir / "keys/wg.key"), made->Private + "\n");
}

TEST_F(KeyFile, FailuresLeaveNothingBehind) {
  WriteAll(dir / "file", "x");
  ::symlink("/nonexistent/zorvan-test", (dir / "dangling").c_str());
  ::symlink("/nonexistent/zorvan-test", (dir / "wg.key").c_str());
  // Each case fails at a later step. Under "file" the first load already fails, since a path
  // element is no folder. Under "dangling" the open finds nothing, which counts as a missing key,
  // so the failure comes from creating the folder. With the dangling "wg.key" a key is drawn,
  // PlaceNew reports the name as taken, and the second load again finds no file.
  struct Case {
    std::string key_path, error;
  } cases[] = {
      {dir / "file/wg.key", "open " + dir / "file/wg.key" + ": not a directory"},
      {dir / "dangling/wg.key", "mkdir " + dir / "dangling" + ": file exists"},
      // The link finds a name in place, which then cannot be read.
      {dir / "wg.key", dir / "wg.key" + " is a symbolic link to nothing; remove it and run again"},
  };
  for (const auto& c : cases) {
    env.Set("ZORVAN_WG_KEY", c.key_path);
    auto made = LoadOrCreate();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dangling", "file", "wg.key"}));
  }
}

// A run killed while making a key leaves its temporary behind; the next run
// that writes in the folder removes ours once they are a minute old.
TEST_F(KeyFile, LeftoverTemporariesOfKilledRuns) {
  // The limits tried are 60 seconds and 10 digits: 4294967295, the largest 32-bit number, has 10
  // and goes, while 12345678901 has 11 and stays.
  struct Seed {
    std::string name;
    int age_seconds;
    bool stays;
  } seeds[] = {
      {".wg.key-123", 120, false},
      {".ssh_ed25519-4294967295", 3600, false},
      {".ssh_ed25519.pub-7", 121, false},
      {".wg.key-456", 5, true},           // a run may be creating it right now
      {".wg.key-12x", 3600, true},         // not a name of ours
      {".wg.key-", 3600, true},
      {".wg.key-12345678901", 3600, true}, // more digits than a 32-bit number has
      {"wg.key-1", 3600, true},
  };
  const time_t now = std::time(nullptr);
  // LoadOrCreate adds wg.key itself, so it is expected beside the seeds that stay.
  std::vector<std::string> expected = {"wg.key"};
  for (const auto& s : seeds) {
    WriteAll(dir / s.name, "a private key\n");
    struct timespec times[2] = {{now - s.age_seconds, 0}, {now - s.age_seconds, 0}};
    // Files just written would be too young to be removed, so their times are set back.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / s.name).c_str(), times, 0), 0);
    if (s.stays) expected.push_back(s.name);
  }
  // Names returns a sorted list, so this one has to be sorted the same way.
  std::sort(expected.begin(), expected.end());
  env.Set("ZORVAN_WG_KEY", path);
  ASSERT_TRUE(LoadOrCreate());
  EXPECT_EQ(Names(dir.path()), expected);

  // With the key in place, a later run still clears what a run killed after
  // placing its key left.
  WriteAll(dir / ".wg.key-99", ReadAll(path));
  struct timespec old[2] = {{now - 300, 0}, {now - 300, 0}};
  ::utimensat(AT_FDCWD, (dir / ".wg.key-99").c_str(), old, 0);
  // This call returns from its first load and never reaches PlaceNew, so the clearing has to
  // happen before the key is read.
  ASSERT_TRUE(LoadOrCreate());
  EXPECT_EQ(Names(dir.path()), expected);
}

TEST_F(KeyFile, PathFromTheEnvironment) {
  env.Set("HOME", dir.path());
  struct Case {
    const char* wg;  // nullptr: unset
    const char* xdg;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, dir / ".config/zorvan/wg.key"},
      {"", nullptr, dir / ".config/zorvan/wg.key"},
      {"rel/../x.key", nullptr, "rel/../x.key"},  // used unchanged
      {"~/wg.key", nullptr, "~/wg.key"},
      {nullptr, "/cfg//sub/", "/cfg/sub/zorvan/wg.key"},
      {nullptr, "relative", dir / ".config/zorvan/wg.key"},
  };
  for (const auto& c : cases) {
    // Unset and empty are set up as different states, though both must lead to the configuration
    // folder.
    c.wg ? env.Set("ZORVAN_WG_KEY", c.wg) : env.Unset("ZORVAN_WG_KEY");
    c.xdg ? env.Set("XDG_CONFIG_HOME", c.xdg) : env.Unset("XDG_CONFIG_HOME");
    auto p = Path();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, c.want);
  }
  env.Unset("XDG_CONFIG_HOME");
  env.Unset("ZORVAN_WG_KEY");
  // The cast gives both list elements one type; a bare nullptr would leave the list's type
  // undeducible.
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    home ? env.Set("HOME", home) : env.Unset("HOME");
    auto p = Path();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "$HOME is not defined");
    // Path is the first step, so without a home folder the call ends before it touches the disk.
    auto made = LoadOrCreate();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "$HOME is not defined");
  }
}

// A ".." is removed only where something can absorb it: "/a/../../b" stops at the root and gives
// "/b", while the leading ".." of "../a/.." has nothing before it and stays.
TEST(CleanPath, Table) {
  std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"../a/..", ".."}, {"./wg.key", "wg.key"}, {"a/b/..", "a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace zorvan::wgkey
