#include "sshkey/sshkey.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "wgkey/keyfile.h"
#include "wgkey/test_util.h"
#include "wgkey/wgkey.h"

namespace zorvan::sshkey {
namespace {

using keytest::EnvGuard;
using keytest::ModeOf;
using keytest::Names;
using keytest::ReadAll;
using keytest::Sh;
using keytest::TempDir;
using keytest::TypeAndKey;
using keytest::WriteAll;

constexpr char kNoHome[] = "$HOME is not defined";

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", home.path());
    std::filesystem::create_directories(home / ".ssh");
  }
  std::string ManagedPath() const { return home / ".config/zorvan/ssh_ed25519"; }
  EnvGuard env;
  TempDir home;
};

TEST_F(Keys, ManagedKeyIsMadeOnceWithModes) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TempDir cfg;
    env.Set("XDG_CONFIG_HOME", cfg.path());
    const std::string key = cfg / "zorvan/ssh_ed25519";
    ::umask(mask);
    auto made = publicSSHKey();
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->created);
    EXPECT_EQ(ModeOf(cfg / "zorvan"), 0700u);
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(key + ".pub"), 0644u & ~mask);
    EXPECT_EQ(ReadAll(key + ".pub"), made->line + "\n");
    EXPECT_TRUE(made->line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
    EXPECT_TRUE(made->line.ends_with(" zorvan"));
    EXPECT_EQ(Names(cfg / "zorvan"), (std::vector<std::string>{"ssh_ed25519", "ssh_ed25519.pub"}));
    // OpenSSH reads the key and finds the public half we wrote.
    auto tool = Sh("ssh-keygen -y -f " + key);
    ASSERT_EQ(tool.status, 0);
    EXPECT_EQ(TypeAndKey(tool.out), TypeAndKey(made->line));

    const std::string written = ReadAll(key);
    auto again = publicSSHKey();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->line, made->line);
    EXPECT_EQ(ReadAll(key), written);
    auto loaded = Load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->exists);
    EXPECT_EQ(loaded->line, made->line);
  }
}

TEST_F(Keys, PublicFileIsNeverWrittenThroughALink) {
  std::filesystem::create_directories(home / ".config/zorvan");
  WriteAll(home / "elsewhere", "precious\n", 0644);
  ::symlink((home / "elsewhere").c_str(), (ManagedPath() + ".pub").c_str());
  auto made = LoadOrCreate();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(ReadAll(home / "elsewhere"), "precious\n");
  EXPECT_EQ(ReadAll(ManagedPath() + ".pub"), made->line + "\n");

  // A hard link planted there to a file outside the folder: the file stays
  // byte for byte what it was, and the public file is a file of its own.
  std::filesystem::remove(ManagedPath());
  std::filesystem::remove(ManagedPath() + ".pub");
  WriteAll(home / "outside", "precious too\n", 0644);
  ASSERT_EQ(::link((home / "outside").c_str(), (ManagedPath() + ".pub").c_str()), 0);
  made = LoadOrCreate();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(ReadAll(home / "outside"), "precious too\n");
  EXPECT_EQ(ReadAll(ManagedPath() + ".pub"), made->line + "\n");
  EXPECT_EQ(std::filesystem::hard_link_count(home / "outside"), 1u);
  EXPECT_EQ(Names(home / ".config/zorvan"), (std::vector<std::string>{"ssh_ed25519", "ssh_ed25519.pub"}));

  // An existing regular public file is overwritten and keeps its mode.
  TempDir other;
  env.Set("ZORVAN_SSH_KEY", other / "key");
  WriteAll(other / "key.pub", "old old old old old old old old old old old old old old\n", 0640);
  made = LoadOrCreate();
  ASSERT_TRUE(made);
  EXPECT_EQ(ReadAll(other / "key.pub"), made->line + "\n");
  EXPECT_EQ(ModeOf(other / "key.pub"), 0640u);
}

TEST_F(Keys, UnusableManagedKeyIsReportedNeverReplaced) {
  std::filesystem::create_directories(home / ".config/zorvan");
  TempDir keys;
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N secret -f " + keys / "locked").status, 0);
  struct Case {
    const char* name;
    std::string text;
    std::string cause;
  } cases[] = {
      {"junk", "not a key\n", "no private key found"},
      {"empty", "", "no private key found"},
      {"passphrase", ReadAll(keys / "locked"), "the private key is protected by a passphrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(ManagedPath(), c.text);
    const std::string want = ManagedPath() + " does not contain a usable key: " + c.cause;
    auto made = publicSSHKey();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), want);
    EXPECT_EQ(ReadAll(ManagedPath()), c.text);
    EXPECT_EQ(Names(home / ".config/zorvan"), std::vector<std::string>{"ssh_ed25519"});
    // ...and ssh falls back to its own defaults.
    auto id = sshIdentity();
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->path, "");
    // A key of the user's own in ~/.ssh is offered all the same.
    WriteAll(home / ".ssh/id_rsa.pub", "ssh-rsa AAAAmine me@host\n");
    auto mine = publicSSHKey();
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->line, "ssh-rsa AAAAmine me@host");
    std::filesystem::remove(home / ".ssh/id_rsa.pub");
  }
}

TEST_F(Keys, UsersOwnKeysComeFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // in ~/.ssh; "/" makes a folder
    std::string want;
  } cases[] = {
      {"ed25519 first", {{"id_ed25519.pub", " ed\n"}, {"id_rsa.pub", "rsa"}, {"id_ecdsa.pub", "ec"}}, "ed"},
      {"rsa before ecdsa", {{"id_rsa.pub", "rsa\r\n"}, {"id_ecdsa.pub", "ec"}}, "rsa"},
      {"ecdsa alone", {{"id_ecdsa.pub", "ec"}}, "ec"},
      {"empty ed25519 is offered", {{"id_ed25519.pub", ""}, {"id_rsa.pub", "rsa"}}, ""},
      {"unreadable is skipped", {{"id_ed25519.pub", "/"}, {"id_rsa.pub", "rsa"}}, "rsa"},
      {"not validated", {{"id_rsa.pub", "whatever <text> & more"}}, "whatever <text> & more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home / ".ssh");
    std::filesystem::create_directories(home / ".ssh");
    for (const auto& [name, text] : c.files) {
      if (text == "/") {
        std::filesystem::create_directories(home / (".ssh/" + name));
      } else {
        WriteAll(home / (".ssh/" + name), text);
      }
    }
    auto made = publicSSHKey();
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->line, c.want);
    EXPECT_FALSE(made->created);
  }
  // None of them made the managed key.
  EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST_F(Keys, ChosenPublicKey) {
  TempDir d;
  WriteAll(d / "mine.pub", "  ssh-ed25519 AAAAchosen me\n");
  WriteAll(d / "mine", "-----BEGIN OPENSSH PRIVATE KEY-----\n...\n");
  WriteAll(d / "nopub", "ssh-ed25519 AAAAnopub me\n");
  WriteAll(d / "private.pub", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  WriteAll(d / "orphan.pub", "ssh-ed25519 AAAAorphan me\n");
  std::filesystem::create_directories(d / "rel");
  WriteAll(d / "rel/k.pub", "ssh-rsa AAAArel me\n");
  WriteAll(d / "rel/k", "private\n");
  std::filesystem::current_path(d.path());

  struct Case {
    std::string value;
    std::string key, key_error;     // publicSSHKey
    std::string id, id_error;       // sshIdentity
  } cases[] = {
      {d / "mine.pub", "ssh-ed25519 AAAAchosen me", "", d / "mine", ""},
      {"rel/k.pub", "ssh-rsa AAAArel me", "", "rel/k", ""},
      {d / "missing.pub", "", "open " + d / "missing.pub" + ": no such file or directory",
       "", "ZORVAN_SSH_PUBKEY points at " + d / "missing.pub" + " but there is no " + d / "missing" +
               " beside it, so ssh has nothing to authenticate with. Add the key to an agent with "
               "`ssh-add " + d / "missing" + "`, or point ZORVAN_SSH_PUBKEY at a key whose private "
               "half is present"},
      {d / "nopub", "ssh-ed25519 AAAAnopub me", "", "",
       "ZORVAN_SSH_PUBKEY (" + d / "nopub" +
           ") does not end in .pub, so the private half cannot be located beside it"},
      {d / "orphan.pub", "ssh-ed25519 AAAAorphan me", "", "",
       "ZORVAN_SSH_PUBKEY points at " + d / "orphan.pub" + " but there is no " + d / "orphan" +
           " beside it, so ssh has nothing to authenticate with. Add the key to an agent with "
           "`ssh-add " + d / "orphan" + "`, or point ZORVAN_SSH_PUBKEY at a key whose private "
           "half is present"},
      {".pub", "", "read .pub: is a directory", "",
       "ZORVAN_SSH_PUBKEY points at .pub but there is no  beside it, so ssh has nothing to "
       "authenticate with. Add the key to an agent with `ssh-add `, or point ZORVAN_SSH_PUBKEY "
       "at a key whose private half is present"},
      {d / "private.pub", "",
       "ZORVAN_SSH_PUBKEY (" + d / "private.pub" +
           ") holds a private key; point it at the .pub file beside it",
       "", "ZORVAN_SSH_PUBKEY points at " + d / "private.pub" + " but there is no " + d / "private" +
               " beside it, so ssh has nothing to authenticate with. Add the key to an agent with "
               "`ssh-add " + d / "private" + "`, or point ZORVAN_SSH_PUBKEY at a key whose private "
               "half is present"},
  };
  std::filesystem::create_directories(d / ".pub");  // so that ".pub" exists but cannot be read
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env.Set("ZORVAN_SSH_PUBKEY", c.value);
    auto key = publicSSHKey();
    if (c.key_error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(key->line, c.key);
      EXPECT_FALSE(key->created);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.key_error);
    }
    auto id = sshIdentity();
    if (c.id_error.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(id->path, c.id);
      EXPECT_TRUE(id->identities_only);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.id_error);
    }
  }
  // No fallback ever made the managed key.
  EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST_F(Keys, IdentityOfTheManagedKey) {
  auto none = sshIdentity();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->path, "");
  EXPECT_FALSE(none->identities_only);
  ASSERT_TRUE(LoadOrCreate());
  auto id = sshIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->path, ManagedPath());
  EXPECT_FALSE(id->identities_only);
  // A relative ZORVAN_SSH_KEY is passed on as given.
  std::filesystem::current_path(home.path());
  env.Set("ZORVAN_SSH_KEY", ".config/zorvan/ssh_ed25519");
  id = sshIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->path, ".config/zorvan/ssh_ed25519");
}

TEST_F(Keys, UsersRSAKeyAsTheManagedKey) {
  TempDir d;
  ASSERT_EQ(Sh("ssh-keygen -q -t rsa -b 2048 -N '' -f " + d / "id_rsa").status, 0);
  const std::string before = ReadAll(d / "id_rsa");
  env.Set("ZORVAN_SSH_KEY", d / "id_rsa");
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->exists);
  EXPECT_EQ(loaded->line, TypeAndKey(ReadAll(d / "id_rsa.pub")) + " zorvan");
  auto made = publicSSHKey();
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->created);
  EXPECT_EQ(made->line, loaded->line);
  EXPECT_EQ(ReadAll(d / "id_rsa"), before);
}

TEST_F(Keys, WithoutHome) {
  for (const char* home_value : {"", static_cast<const char*>(nullptr)}) {
    home_value ? env.Set("HOME", home_value) : env.Unset("HOME");
    auto key = publicSSHKey();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), kNoHome);
    auto id = sshIdentity();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->path, "");
    auto wg = loadPrivateKey();
    ASSERT_FALSE(wg);
    EXPECT_EQ(wg.error().message(), kNoHome);
    auto path = Path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), std::string("cannot locate a config directory: ") + kNoHome);
  }
  env.Set("ZORVAN_SSH_KEY", "");  // the empty value counts as unset
  EXPECT_FALSE(Path());
  env.Set("ZORVAN_SSH_KEY", "~/k");
  EXPECT_EQ(*Path(), "~/k");
}

TEST_F(Keys, LoadPrivateKey) {
  const std::string wg = home / ".config/zorvan/wg.key";
  auto missing = loadPrivateKey();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no WireGuard key at " + wg +
                " \u2014 that key is created by `zorvan launch` and never leaves this machine, so "
                "rentals started elsewhere cannot be reached from here: open " + wg +
                ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(wg));  // never created on this path

  std::filesystem::create_directories(home / ".config/zorvan");
  WriteAll(wg, "  garbage, not checked here \r\n");
  auto text = loadPrivateKey();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "garbage, not checked here");

  env.Set("ZORVAN_WG_KEY", home.path());  // a folder: the read fails
  auto unreadable = loadPrivateKey();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().ends_with(": read " + home.path() + ": is a directory"));
}

// Many processes start together on a machine without keys: they all end up
// with the same keys, exactly one of them made the managed key, and no
// temporary file is left.
TEST_F(Keys, ConcurrentCreation) {
  constexpr int kProcs = 16;
  int barrier[2], results[2];
  ASSERT_EQ(::pipe(barrier), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(barrier[1]);
      ::close(results[0]);
      char c;
      while (::read(barrier[0], &c, 1) < 0 && errno == EINTR) {
      }
      auto wg = wgkey::LoadOrCreate();
      auto ssh = publicSSHKey();
      std::string line = (wg ? wg->Public : "error: " + wg.error().message()) + "|" +
                         (ssh ? ssh->line : "error: " + ssh.error().message()) + "|" +
                         (ssh && ssh->created ? "created" : "found") + "\n";
      // One write of less than PIPE_BUF bytes: lines never interleave.
      (void)!::write(results[1], line.data(), line.size());
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(barrier[0]);
  ::close(results[1]);
  ::close(barrier[1]);  // every child wakes at once
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(results[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(results[0]);
  for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);

  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(all.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs)) << all;
  auto pair = wgkey::load(home / ".config/zorvan/wg.key");
  ASSERT_TRUE(pair && pair->has_value());
  auto managed = Load();
  ASSERT_TRUE(managed && managed->exists);
  int created = 0;
  for (const auto& l : lines) {
    std::string_view v = l;
    size_t a = v.find('|'), b = v.rfind('|');
    EXPECT_EQ(v.substr(0, a), (*pair)->Public);
    EXPECT_EQ(v.substr(a + 1, b - a - 1), managed->line);
    created += v.substr(b + 1) == "created";
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Names(home / ".config/zorvan"),
            (std::vector<std::string>{"ssh_ed25519", "ssh_ed25519.pub", "wg.key"}));
  EXPECT_EQ(ReadAll(home / ".config/zorvan/ssh_ed25519.pub"), managed->line + "\n");
}

}  // namespace
}  // namespace zorvan::sshkey
