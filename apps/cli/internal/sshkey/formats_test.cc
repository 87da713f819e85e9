// Private key files made by the real tools, read by publicFor; the managed
// key's encoding read back by ssh-keygen.
#include <gtest/gtest.h>
#include <sodium.h>

#include "sshkey/sshkey.h"
#include "wgkey/keyfile.h"
#include "wgkey/test_util.h"
#include "wgkey/wgkey.h"

namespace zorvan::sshkey {
namespace {

using keytest::ReadAll;
using keytest::Sh;
using keytest::TempDir;
using keytest::TypeAndKey;

struct Made {
  const char* name;
  const char* command;  // %s is the key file to create
};

// Every unencrypted form the usual tools write.
constexpr Made kPlainKeys[] = {
    {"ed25519-openssh", "ssh-keygen -q -t ed25519 -N '' -f %s"},
    {"rsa-openssh", "ssh-keygen -q -t rsa -b 2048 -N '' -f %s"},
    {"rsa-pem", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f %s"},
    {"rsa-pkcs8", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N '' -f %s"},
    {"rsa-openssl-traditional", "openssl genrsa -traditional -out %s 2048 2>/dev/null"},
    {"ecdsa256-openssh", "ssh-keygen -q -t ecdsa -b 256 -N '' -f %s"},
    {"ecdsa384-pem", "ssh-keygen -q -t ecdsa -b 384 -m PEM -N '' -f %s"},
    {"ecdsa521-pkcs8", "ssh-keygen -q -t ecdsa -b 521 -m PKCS8 -N '' -f %s"},
    {"ecdsa256-openssl-with-parameters", "openssl ecparam -name prime256v1 -genkey -out %s"},
    {"ecdsa384-openssl-compressed",
     "openssl ecparam -name secp384r1 -genkey -noout -conv_form compressed -out %s"},
    {"dsa-openssh", "ssh-keygen -q -t dsa -N '' -f %s"},
    {"dsa-pem", "ssh-keygen -q -t dsa -m PEM -N '' -f %s"},
    {"dsa-pkcs8", "ssh-keygen -q -t dsa -m PKCS8 -N '' -f %s"},
    {"dsa-openssl-with-parameters", "openssl dsaparam -genkey -out %s 1024 2>/dev/null"},
};

constexpr Made kEncryptedKeys[] = {
    {"ed25519-openssh", "ssh-keygen -q -t ed25519 -N secret -f %s"},
    {"rsa-pem", "ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -f %s"},
    {"ecdsa-pkcs8", "ssh-keygen -q -t ecdsa -m PKCS8 -N secret -f %s"},
    {"ed25519-openssl-pkcs8",
     "openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:secret -out %s"},
    {"ec-openssl-traditional",
     "openssl ecparam -name prime256v1 -genkey -noout | "
     "openssl ec -aes128 -passout pass:secret -out %s 2>/dev/null"},
};

std::string Fill(const char* command, const std::string& path) {
  std::string out = command;
  size_t at;
  while ((at = out.find("%s")) != std::string::npos) out.replace(at, 2, path);
  return out;
}

class Formats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const auto& k : kPlainKeys) Make(k, "plain-");
    for (const auto& k : kEncryptedKeys) Make(k, "encrypted-");
  }
  static void TearDownTestSuite() { delete dir_; }
  static void Make(const Made& k, const std::string& prefix) {
    std::string path = *dir_ / (prefix + k.name);
    ASSERT_EQ(Sh(Fill(k.command, path)).status, 0) << k.command;
  }
  static std::string File(const std::string& name) { return *dir_ / name; }
  static TempDir* dir_;
};
TempDir* Formats::dir_ = nullptr;

TEST_F(Formats, PlainKeysGiveTheToolsPublicKey) {
  for (const auto& k : kPlainKeys) {
    SCOPED_TRACE(k.name);
    const std::string path = File(std::string("plain-") + k.name);
    const std::string text = ReadAll(path);
    auto want = Sh("ssh-keygen -y -f " + path);
    ASSERT_EQ(want.status, 0);
    auto line = publicFor(text);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, TypeAndKey(want.out) + " zorvan");
    // The same key with CRLF line ends and empty lines around reads the same.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto again = publicFor("\r\n\n" + crlf + "\r\n\n");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *line);
  }
}

TEST_F(Formats, Ed25519InPKCS8) {
  // ssh-keygen does not read this form; the public key comes from openssl.
  const std::string path = File("ed25519-pkcs8");
  ASSERT_EQ(Sh("openssl genpkey -algorithm ed25519 -out " + path).status, 0);
  auto der = Sh("openssl pkey -in " + path + " -pubout -outform DER");
  ASSERT_EQ(der.status, 0);
  ASSERT_GE(der.out.size(), 32u);
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + der.out.substr(der.out.size() - 32);
  auto line = publicFor(ReadAll(path));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "ssh-ed25519 " + wgkey::Base64(blob) + " zorvan");
}

TEST_F(Formats, EncryptedKeysFailWithoutAsking) {
  for (const auto& k : kEncryptedKeys) {
    SCOPED_TRACE(k.name);
    auto line = publicFor(ReadAll(File(std::string("encrypted-") + k.name)));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), "the private key is protected by a passphrase");
  }
}

TEST_F(Formats, DamagedKeys) {
  // A key in the managed layout (its comment "zorvan" leaves 7 bytes of
  // padding).
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  const std::string ed = EncodeEd25519(std::string_view(reinterpret_cast<char*>(sk), 32),
                                       std::string_view(reinterpret_cast<char*>(pk), 32),
                                       "zorvan", 42);
  ASSERT_TRUE(publicFor(ed));
  const std::string rsa_pem = ReadAll(File("plain-rsa-pem"));
  const std::string pub = ReadAll(File("plain-ed25519-openssh.pub"));

  // The OpenSSH key with one byte of its decoded body changed at `at`.
  auto flipped = [&](size_t at) {
    std::string armour = ed;
    size_t b = armour.find('\n') + 1, e = armour.find("-----END");
    std::string body;
    for (char c : armour.substr(b, e - b))
      if (c != '\n') body += c;
    auto raw = wgkey::DecodeBase64(body);
    EXPECT_TRUE(raw);
    std::string bytes = *raw;
    bytes[at < bytes.size() ? at : bytes.size() + at] ^= 1;
    return armour.substr(0, b) + wgkey::Base64(bytes) + "\n" + armour.substr(e);
  };
  // Offsets in the managed layout: magic 15, "none" 8, "none" 8, "" 4,
  // count 4, public blob 4+51, private length 4, then the check numbers.
  const size_t check = 15 + 8 + 8 + 4 + 4 + 55 + 4;

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "no private key found"},
      {"junk", "hello\nworld\n", "no private key found"},
      {"a public key", pub, "no private key found"},
      {"OpenSSH cut in half", ed.substr(0, ed.size() / 2), "malformed OpenSSH private key: no end line"},
      {"OpenSSH body cut short",
       ed.substr(0, ed.find('\n') + 1 + 65 * 2) + ed.substr(ed.find("-----END")),
       "malformed OpenSSH private key: truncated"},
      {"OpenSSH body not base64", ed.substr(0, ed.find('\n') + 1) + "!!!!\n" + ed.substr(ed.find("-----END")),
       "malformed OpenSSH private key: the body is not valid base64"},
      {"OpenSSH wrong magic", flipped(0), "malformed OpenSSH private key: unknown format version"},
      {"OpenSSH check numbers differ", flipped(check), "malformed OpenSSH private key: the check numbers differ"},
      {"OpenSSH public key changed", flipped(check - 5),
       "malformed OpenSSH private key: the public key does not match the private key"},
      {"OpenSSH seed changed", flipped(check + 8 + 15 + 36 + 4),
       "malformed OpenSSH private key: the Ed25519 public key does not match its private key"},
      {"OpenSSH padding changed", flipped(-1), "malformed OpenSSH private key: bad padding"},
      {"PEM cut in half", rsa_pem.substr(0, rsa_pem.size() / 2), "no private key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = publicFor(c.text);
    ASSERT_FALSE(line) << *line;
    EXPECT_EQ(line.error().message(), c.error);
  }
}

TEST(Encode, ManagedKeyReadsBackEverywhere) {
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  std::string text = EncodeEd25519(std::string_view(reinterpret_cast<char*>(sk), 32),
                                   std::string_view(reinterpret_cast<char*>(pk), 32), "zorvan",
                                   0xdeadbeef);
  // The armour: begin line, lines of at most 64 characters, end line, each
  // ending in a line feed.
  ASSERT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  size_t start = 0, lines = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    if (lines > 0 && text[start] != '-') {
      EXPECT_LE(nl - start, 64u);
    }
    start = nl + 1;
    ++lines;
  }
  keytest::WriteAll(dir / "key", text, 0600);
  auto tool = Sh("ssh-keygen -y -f " + dir / "key");
  ASSERT_EQ(tool.status, 0);
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) +
                     std::string(reinterpret_cast<char*>(pk), 32);
  EXPECT_EQ(TypeAndKey(tool.out), "ssh-ed25519 " + wgkey::Base64(blob));
  auto line = publicFor(text);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "ssh-ed25519 " + wgkey::Base64(blob) + " zorvan");
  // The comment inside the key is the one ssh-keygen shows.
  EXPECT_EQ(wgkey::TrimSpace(tool.out), "ssh-ed25519 " + wgkey::Base64(blob) + " zorvan");
}

}  // namespace
}  // namespace zorvan::sshkey
