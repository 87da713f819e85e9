// Reading private key files and writing the managed key.
//
// OpenSSH's own format ("openssh-key-v1") is read and written here; the PEM
// forms go through OpenSSL's decoders with a passphrase callback that refuses,
// so an encrypted key fails at once instead of asking on the terminal.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "base/quote.h"
#include "sshkey/sshkey.h"
#include "wgkey/wgkey.h"

namespace zorvan::sshkey {

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr char kEncrypted[] = "the private key is protected by a passphrase";
constexpr char kNoKey[] = "no private key found";
constexpr size_t kBlockSize = 8;  // the block size of the "none" cipher

// The SSH wire format: big-endian 32-bit numbers and length-prefixed strings.
void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// A non-negative big-endian number as an SSH mpint: no leading zero bytes,
// and one zero byte in front when the top bit is set.
void PutMpint(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  if (!magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80)) {
    PutU32(out, static_cast<uint32_t>(magnitude.size() + 1));
    out += '\0';
    out += magnitude;
  } else {
    PutString(out, magnitude);
  }
}

class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  bool U32(uint32_t& v) {
    if (data_.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data());
    v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    data_.remove_prefix(4);
    return true;
  }
  bool String(std::string_view& s) {
    uint32_t n;
    if (!U32(n) || data_.size() < n) return false;
    s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const { return data_; }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

base::Error Malformed(std::string_view why) {
  return base::Error("malformed OpenSSH private key: " + std::string(why));
}

std::string Line(std::string_view type, std::string_view blob) {
  return std::string(type) + " " + wgkey::Base64(blob) + " " + kComment;
}

struct CurveInfo {
  int nid;
  const char* ssh_name;  // the curve's name in the key type and the wire form
};
constexpr CurveInfo kCurves[] = {
    {NID_X9_62_prime256v1, "nistp256"},
    {NID_secp384r1, "nistp384"},
    {NID_secp521r1, "nistp521"},
};

const CurveInfo* CurveBySSHName(std::string_view name) {
  for (const auto& c : kCurves)
    if (name == c.ssh_name) return &c;
  return nullptr;
}

const CurveInfo* CurveByNid(int nid) {
  for (const auto& c : kCurves)
    if (nid == c.nid) return &c;
  return nullptr;
}

// The point in its uncompressed form, or an error when it is not a point on
// the curve.
base::Result<std::string> UncompressedPoint(const CurveInfo& curve, std::string_view octets) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(curve.nid),
                                                            EC_GROUP_free);
  if (!group) return base::Fail("the curve " + std::string(curve.ssh_name) + " is not available");
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()),
                                                            EC_POINT_free);
  if (!point || EC_POINT_oct2point(group.get(), point.get(),
                                   reinterpret_cast<const unsigned char*>(octets.data()),
                                   octets.size(), nullptr) != 1) {
    ERR_clear_error();
    return base::Fail("the public key is not a point on " + std::string(curve.ssh_name));
  }
  size_t n = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr,
                                0, nullptr);
  std::string out(n, '\0');
  if (n == 0 || EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                   reinterpret_cast<unsigned char*>(out.data()), n,
                                   nullptr) != n) {
    ERR_clear_error();
    return base::Fail("the public key is not a point on " + std::string(curve.ssh_name));
  }
  return out;
}

// ---- OpenSSH's format ----------------------------------------------------

// The public key blob from one key in the private section, which `r` is
// positioned at (after the check numbers); `r` is left after the key's fields.
base::Result<std::pair<std::string, std::string>> PrivateKeyFields(WireReader& r) {
  std::string_view type;
  if (!r.String(type)) return base::Fail(Malformed("truncated"));
  std::string blob;
  PutString(blob, type);
  if (type == "ssh-ed25519") {
    std::string_view pk, sk;
    if (!r.String(pk) || !r.String(sk)) return base::Fail(Malformed("truncated"));
    if (pk.size() != crypto_sign_PUBLICKEYBYTES || sk.size() != crypto_sign_SECRETKEYBYTES) {
      return base::Fail(Malformed("an Ed25519 key of the wrong size"));
    }
    // The secret half is the seed followed by the public key; both must fit.
    unsigned char derived_pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char derived_sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(derived_pk, derived_sk,
                             reinterpret_cast<const unsigned char*>(sk.data()));
    sodium_memzero(derived_sk, sizeof derived_sk);
    if (std::memcmp(derived_pk, pk.data(), pk.size()) != 0 ||
        sk.substr(crypto_sign_SEEDBYTES) != pk) {
      return base::Fail(Malformed("the Ed25519 public key does not match its private key"));
    }
    PutString(blob, pk);
  } else if (type == "ssh-rsa") {
    std::string_view n, e, d, iqmp, p, q;
    if (!r.String(n) || !r.String(e) || !r.String(d) || !r.String(iqmp) || !r.String(p) ||
        !r.String(q)) {
      return base::Fail(Malformed("truncated"));
    }
    PutString(blob, e);
    PutString(blob, n);
  } else if (type.starts_with("ecdsa-sha2-")) {
    std::string_view curve_name, q, d;
    if (!r.String(curve_name) || !r.String(q) || !r.String(d)) {
      return base::Fail(Malformed("truncated"));
    }
    const CurveInfo* curve = CurveBySSHName(curve_name);
    if (!curve || type.substr(11) != curve_name) {
      return base::Fail("unsupported key type " + base::Quote(type));
    }
    auto point = UncompressedPoint(*curve, q);
    if (!point) return base::Fail(Malformed(point.error().message()));
    PutString(blob, curve_name);
    PutString(blob, *point);
  } else if (type == "ssh-dss") {
    std::string_view p, q, g, y, x;
    if (!r.String(p) || !r.String(q) || !r.String(g) || !r.String(y) || !r.String(x)) {
      return base::Fail(Malformed("truncated"));
    }
    PutString(blob, p);
    PutString(blob, q);
    PutString(blob, g);
    PutString(blob, y);
  } else {
    return base::Fail("unsupported key type " + base::Quote(type));
  }
  return std::pair{std::string(type), std::move(blob)};
}

base::Result<std::string> DecodeArmour(std::string_view text) {
  size_t begin = text.find(kBegin);
  size_t end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return base::Fail(Malformed("no end line"));
  std::string_view body = text.substr(begin + kBegin.size(), end - begin - kBegin.size());
  std::string out(body.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* stop = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), body.data(),
                        body.size(), " \t\r\n", &len, &stop, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      stop != body.data() + body.size()) {
    return base::Fail(Malformed("the body is not valid base64"));
  }
  out.resize(len);
  return out;
}

base::Result<std::string> PublicForOpenSSH(std::string_view text) {
  std::string raw = TRY(DecodeArmour(text));
  WireReader r(raw);
  if (!raw.starts_with(kMagic)) return base::Fail(Malformed("unknown format version"));
  r = WireReader(std::string_view(raw).substr(kMagic.size()));
  std::string_view cipher, kdf, kdf_options, public_blob, private_section;
  uint32_t count;
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdf_options) || !r.U32(count)) {
    return base::Fail(Malformed("truncated"));
  }
  if (cipher != "none") return base::Fail(kEncrypted);
  if (kdf != "none" || !kdf_options.empty()) {
    return base::Fail(Malformed("a key derivation without a cipher"));
  }
  if (count != 1) {
    return base::Fail(Malformed("the file holds " + std::to_string(count) + " keys, not one"));
  }
  if (!r.String(public_blob) || !r.String(private_section)) {
    return base::Fail(Malformed("truncated"));
  }
  if (!r.empty()) return base::Fail(Malformed("data after the key"));
  if (private_section.size() % kBlockSize != 0) {
    return base::Fail(Malformed("the private section is not padded to its block size"));
  }

  WireReader p(private_section);
  uint32_t check1, check2;
  if (!p.U32(check1) || !p.U32(check2)) return base::Fail(Malformed("truncated"));
  if (check1 != check2) return base::Fail(Malformed("the check numbers differ"));
  auto [type, blob] = TRY(PrivateKeyFields(p));
  std::string_view comment;
  if (!p.String(comment)) return base::Fail(Malformed("truncated"));
  std::string_view padding = p.rest();
  if (padding.size() >= kBlockSize) return base::Fail(Malformed("bad padding"));
  for (size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<unsigned char>(padding[i]) != i + 1) return base::Fail(Malformed("bad padding"));
  }
  if (blob != public_blob) {
    return base::Fail(Malformed("the public key does not match the private key"));
  }
  return Line(type, blob);
}

// ---- PEM forms through OpenSSL ------------------------------------------

// Never asks: it notes that a passphrase was wanted and refuses.
int RefusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

base::Result<std::string> Magnitude(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1 || bn == nullptr) {
    ERR_clear_error();
    return base::Fail(std::string("the key has no parameter ") + param);
  }
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_clear_free(bn);
  return out;
}

base::Result<std::string> PublicForPEM(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return base::Fail("out of memory");
  bool asked = false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassphrase, &asked), EVP_PKEY_free);
  ERR_clear_error();
  if (asked) return base::Fail(kEncrypted);
  if (!key) return base::Fail(kNoKey);

  std::string blob;
  if (EVP_PKEY_is_a(key.get(), "ED25519")) {
    unsigned char pk[32];
    size_t len = sizeof pk;
    if (EVP_PKEY_get_raw_public_key(key.get(), pk, &len) != 1 || len != sizeof pk) {
      ERR_clear_error();
      return base::Fail("the Ed25519 key has no public half");
    }
    PutString(blob, "ssh-ed25519");
    PutString(blob, std::string_view(reinterpret_cast<const char*>(pk), len));
    return Line("ssh-ed25519", blob);
  }
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    std::string n = TRY(Magnitude(key.get(), OSSL_PKEY_PARAM_RSA_N));
    std::string e = TRY(Magnitude(key.get(), OSSL_PKEY_PARAM_RSA_E));
    PutString(blob, "ssh-rsa");
    PutMpint(blob, e);
    PutMpint(blob, n);
    return Line("ssh-rsa", blob);
  }
  if (EVP_PKEY_is_a(key.get(), "EC")) {
    char group[80] = {};
    size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &glen) != 1) {
      ERR_clear_error();
      return base::Fail("the ECDSA key names no curve");
    }
    int nid = OBJ_sn2nid(group);
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    const CurveInfo* curve = CurveByNid(nid);
    if (!curve) return base::Fail("unsupported ECDSA curve " + base::Quote(group));
    unsigned char octets[200];
    size_t olen = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof octets,
                                        &olen) != 1) {
      ERR_clear_error();
      return base::Fail("the ECDSA key has no public half");
    }
    std::string point =
        TRY(UncompressedPoint(*curve, std::string_view(reinterpret_cast<char*>(octets), olen)));
    std::string type = std::string("ecdsa-sha2-") + curve->ssh_name;
    PutString(blob, type);
    PutString(blob, curve->ssh_name);
    PutString(blob, point);
    return Line(type, blob);
  }
  if (EVP_PKEY_is_a(key.get(), "DSA")) {
    std::string p = TRY(Magnitude(key.get(), OSSL_PKEY_PARAM_FFC_P));
    std::string q = TRY(Magnitude(key.get(), OSSL_PKEY_PARAM_FFC_Q));
    std::string g = TRY(Magnitude(key.get(), OSSL_PKEY_PARAM_FFC_G));
    std::string y = TRY(Magnitude(key.get(), OSSL_PKEY_PARAM_PUB_KEY));
    PutString(blob, "ssh-dss");
    PutMpint(blob, p);
    PutMpint(blob, q);
    PutMpint(blob, g);
    PutMpint(blob, y);
    return Line("ssh-dss", blob);
  }
  return base::Fail("unsupported key type " + base::Quote(EVP_PKEY_get0_type_name(key.get())));
}

}  // namespace

base::Result<std::string> publicFor(std::string_view private_key_file) {
  if (sodium_init() < 0) return base::Fail("the crypto library cannot be initialised");
  if (private_key_file.find(kBegin) != std::string_view::npos) {
    return PublicForOpenSSH(private_key_file);
  }
  return PublicForPEM(private_key_file);
}

std::string EncodeEd25519(std::string_view seed, std::string_view pub, std::string_view comment,
                          uint32_t check) {
  std::string public_blob;
  PutString(public_blob, "ssh-ed25519");
  PutString(public_blob, pub);

  std::string secret;
  PutU32(secret, check);
  PutU32(secret, check);
  PutString(secret, "ssh-ed25519");
  PutString(secret, pub);
  PutString(secret, std::string(seed) + std::string(pub));
  PutString(secret, comment);
  for (char pad = 1; secret.size() % kBlockSize != 0; ++pad) secret += pad;

  std::string raw(kMagic);
  PutString(raw, "none");
  PutString(raw, "none");
  PutString(raw, "");
  PutU32(raw, 1);
  PutString(raw, public_blob);
  PutString(raw, secret);
  sodium_memzero(secret.data(), secret.size());

  std::string body = wgkey::Base64(raw);
  sodium_memzero(raw.data(), raw.size());
  std::string out(kBegin);
  out += '\n';
  for (size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64);
    out += '\n';
  }
  sodium_memzero(body.data(), body.size());
  out += kEnd;
  out += '\n';
  return out;
}

}  // namespace zorvan::sshkey
