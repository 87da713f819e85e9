#include "sshkeys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_util.h"

namespace zorvan::cmd {
namespace {

namespace fs = std::filesystem;

const char kEd[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEb7cMdM8n3A0D7C7rN1g6XH2bC0pXqNq0y6H5fK3d1J me@laptop";

TEST(PublicKeyLine, Table) {
  const std::string kPrivate = "that file is a private key; nothing was sent. Use the .pub file beside it";
  const std::string kNotKey =
      "that file does not hold an SSH public key (one line starting ssh-ed25519, ssh-rsa or ecdsa-)";
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {std::string(kEd) + "\n", true, kEd},
      {"# laptop key\r\n\r\n  " + std::string(kEd) + "  \r\n", true, kEd},
      {"ecdsa-sha2-nistp256 AAAAE2VjZHNh x", true, "ecdsa-sha2-nistp256 AAAAE2VjZHNh x"},
      {"sk-ssh-ed25519@openssh.com AAAAGnNr", true, "sk-ssh-ed25519@openssh.com AAAAGnNr"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY-----\n", false, kPrivate},
      {"-----BEGIN RSA PRIVATE KEY-----\n", false, kPrivate},
      {std::string(kEd) + " PRIVATE KEY copy\n", false, kPrivate},
      {"", false, "that file is empty"},
      {"# only a comment\n\n   \n", false, "that file is empty"},
      {std::string(kEd) + "\n" + kEd + "\n", false, "that file holds 2 keys; save them one at a time"},
      {"AAAAC3NzaC1lZDI1NTE5AAAAIEb7\n", false, kNotKey},
      {"SSH-ED25519 AAAA\n", false, kNotKey},
      {"private key\n", false, kNotKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectRow(publicKeyLine(c.text), c.ok, c.want);
  }
}

TEST(FindDefaultPubKey, OrderAndAbsence) {
  const fs::path home = fs::temp_directory_path() / ("zorvan-sshkeys-" + std::to_string(::getpid()));
  fs::create_directories(home / ".ssh");
  const char* old = ::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);

  auto got = findDefaultPubKey();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no public key in ~/.ssh (id_ed25519.pub, id_ecdsa.pub, id_rsa.pub); name the file: zorvan ssh-keys add "
            "<name> <file>");
  std::ofstream(home / ".ssh/id_rsa.pub") << "ssh-rsa AAAA\n";
  EXPECT_EQ(findDefaultPubKey().value(), (home / ".ssh/id_rsa.pub").string());
  std::ofstream(home / ".ssh/id_ecdsa.pub") << "ecdsa-sha2-nistp256 AAAA\n";
  EXPECT_EQ(findDefaultPubKey().value(), (home / ".ssh/id_ecdsa.pub").string());
  fs::create_directory(home / ".ssh/id_ed25519.pub");  // found, whatever it is
  EXPECT_EQ(findDefaultPubKey().value(), (home / ".ssh/id_ed25519.pub").string());

  ::setenv("HOME", "", 1);
  got = findDefaultPubKey();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "$HOME is not defined");

  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  fs::remove_all(home);
}

TEST(PickKey, NamesFirstThenPrefixes) {
  auto key = [](std::string id, std::string name) {
    api::SSHKey k;
    k.ID = std::move(id);
    k.Name = std::move(name);
    return k;
  };
  const std::vector<api::SSHKey> keys = {key("ab12", "laptop"), key("ab34", "desk"), key("cd56", "ab"),
                                         key("ef78", "twin"),   key("ef90", "twin"), key("0000", "")};
  struct Case {
    std::string ref;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"laptop", true, "ab12"},
      {"ab", true, "cd56"},  // a name wins over the ids it begins
      {"ab3", true, "ab34"},
      {"cd56", true, "cd56"},
      {"", true, "0000"},  // only a key with an empty name matches the empty reference
      {"twin", false, "2 keys are called \"twin\"; use its id from the console"},
      {"ef", false, "\"ef\" matches 2 keys; use more characters"},
      {"Laptop", false, "no saved key called \"Laptop\": zorvan ssh-keys lists yours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    ExpectRow(pickKey(keys, c.ref), c.ok, c.want);
  }
  auto none = pickKey({key("0000", "x")}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no saved key called \"\": zorvan ssh-keys lists yours");
}

}  // namespace
}  // namespace zorvan::cmd
