// Fuzzes the key-file readers: the SSH private key formats (OpenSSH's own
// and the PEM forms) and the WireGuard key text. A key that reads must give
// a public line of the right shape.
#include <cstdint>
#include <string>
#include <string_view>

#include "sshkey/sshkey.h"
#include "wgkey/wgkey.h"

namespace sshkey = zorvan::sshkey;
namespace wgkey = zorvan::wgkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto line = sshkey::publicFor(text)) {
    // "<type> <base64> zorvan", one line.
    if (line->find('\n') != std::string::npos) __builtin_trap();
    if (!line->ends_with(std::string(" ") + sshkey::kComment)) __builtin_trap();
  }

  if (auto pub = wgkey::PublicFor(text)) {
    auto raw = wgkey::DecodeBase64(*pub);
    if (!raw || raw->size() != 32) __builtin_trap();
  }
  if (auto raw = wgkey::DecodeBase64(text)) {
    if (wgkey::Base64(*raw).size() != (raw->size() + 2) / 3 * 4) __builtin_trap();
  }
  return 0;
}
