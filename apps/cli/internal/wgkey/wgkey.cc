/*
 * Makes, stores and reads back the machine's key pair. LoadOrCreate settles the path, clears stale
 * temporaries and tries load; only when no file is found does it draw a pair and hand the private
 * half to PlaceNew. An unusable file therefore ends the call with an error instead of leading to a
 * new key. The public half stays out of the file: load passes the trimmed text to PublicFor, which
 * decodes it, checks its size and derives the public key.
 */
#include "wgkey/wgkey.h"

#include <sodium.h>

#include <cstdlib>

#include "base/paths.h"
#include "wgkey/keyfile.h"

namespace zorvan::wgkey {

namespace {

constexpr size_t kKeySize = 32;
// libsodium takes these keys as bare pointers, so a differing size would overrun the 32-byte
// buffers below; the build stops instead.
static_assert(crypto_scalarmult_BYTES == kKeySize && crypto_scalarmult_SCALARBYTES == kKeySize);

base::Status InitSodium() {
  // A repeated call returns 1, which is no failure; only a negative result is.
  if (sodium_init() < 0) return base::Fail("the random source cannot be initialised");
  return {};
}

// Public key of a 32-byte private scalar; X25519 clamps the scalar itself.
base::Result<std::string> PublicOf(const unsigned char* priv) {
  unsigned char pub[kKeySize];
  if (crypto_scalarmult_base(pub, priv) != 0) return base::Fail("the key is degenerate");
  return std::string(reinterpret_cast<const char*>(pub), kKeySize);
}

}  // namespace

std::string Base64(std::string_view bytes) {
  if (sodium_init() < 0) std::abort();  // cannot happen: initialisation has no failing step for encoding
  // The macro counts the terminating NUL: 32 bytes give 45, cut to 44 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  TRY(InitSodium());
  // Adding 3 makes up for the rounded-down division: 43 characters get 33 bytes of room, 44 get
  // 36.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // Given `end`, libsodium reports success even when text is left over, so the stopping place has
  // to be compared with the full length.
  size_t at = end ? static_cast<size_t>(end - text.data()) : text.size();
  if (rc != 0 || at != text.size()) {
    return base::Fail("illegal base64 data at input byte " + std::to_string(at));
  }
  out.resize(len);
  return out;
}

base::Result<Pair> Generate() {
  auto init = InitSodium();
  if (!init) return base::Fail(base::Error::Wrapf("cannot generate a key", init.error()));
  unsigned char priv[kKeySize];
  randombytes_buf(priv, sizeof priv);
  auto pub = PublicOf(priv);
  Pair pair;
  pair.Private = Base64(std::string_view(reinterpret_cast<const char*>(priv), kKeySize));
  // Wiped before `pub` is checked, so the failing return leaves this buffer cleared too.
  sodium_memzero(priv, sizeof priv);
  if (!pub) return base::Fail(base::Error::Wrapf("cannot generate a key", pub.error()));
  pair.Public = Base64(*pub);
  return pair;
}

base::Result<std::string> PublicFor(std::string_view private_key) {
  auto raw = DecodeBase64(TrimSpace(private_key));
  if (!raw) return base::Fail(base::Error::Wrapf("private key is not valid base64", raw.error()));
  // PublicOf reads 32 bytes without knowing the length. Empty text decodes without error to 0
  // bytes and is stopped here.
  if (raw->size() != kKeySize) {
    base::Error size("invalid private key size: " + std::to_string(raw->size()) + " bytes, want " +
                     std::to_string(kKeySize));
    sodium_memzero(raw->data(), raw->size());
    return base::Fail(base::Error::Wrapf("not a valid X25519 private key", size));
  }
  auto pub = PublicOf(reinterpret_cast<const unsigned char*>(raw->data()));
  sodium_memzero(raw->data(), raw->size());
  if (!pub) return base::Fail(base::Error::Wrapf("not a valid X25519 private key", pub.error()));
  return Base64(*pub);
}

base::Result<std::string> Path() {
  if (const char* env = std::getenv("ZORVAN_WG_KEY"); env && *env) return std::string(env);
  auto dir = base::ZorvanConfigDir();
  if (!dir) return base::Fail(dir.error());
  return CleanPath(*dir + "/wg.key");
}

base::Result<std::optional<Pair>> load(const std::string& path) {
  auto text = TRY(ReadFile(path));
  if (!text) return std::optional<Pair>();
  std::string_view trimmed = TrimSpace(*text);
  auto pub = PublicFor(trimmed);
  if (!pub) {
    return base::Fail(base::Error::Wrapf(path + " does not contain a usable key", pub.error()));
  }
  Pair pair{std::string(trimmed), std::move(*pub)};
  // `trimmed` points into this buffer, so the wipe has to come after the pair has taken its copy.
  sodium_memzero(text->data(), text->size());
  return std::optional<Pair>(std::move(pair));
}

base::Result<Pair> LoadOrCreate() {
  const std::string path = TRY(Path());
  // Runs before load, because a key that is found returns at once.
  RemoveStaleTemps(DirOf(path));
  if (auto found = TRY(load(path))) return std::move(*found);
  Pair pair = TRY(Generate());
  Placed placed = TRY(PlaceNew(path, kWGKeyTemp, pair.Private + "\n"));
  if (placed == Placed::kCreated) return pair;
  // Another process made the key first: its key is the machine's key.
  if (auto winner = TRY(load(path))) return std::move(*winner);
  return base::Fail(Vanished(path));
}

}  // namespace zorvan::wgkey
