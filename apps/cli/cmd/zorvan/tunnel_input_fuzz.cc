// Fuzzes what the `tunnel` mode does with its standard input before any
// engine starts: the reader of the first JSON value (fed through a pipe-like
// memory file, as the desktop's pipe would), the connect description decoded
// from it, the checks of its SSH part, and the engine configuration text
// made from its tunnel part.
//
// The configuration text is line based: whatever the answer holds, the text
// made from an answer that passed the checks must parse as one peer with at
// most the one allowed prefix the answer names.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/decode.h"
#include "api/records.h"
#include "base/context.h"
#include "connect.h"
#include "plumbing.h"
#include "tunnel/tunnel.h"
#include "tunnel/wg/config.h"

namespace api = zorvan::api;
namespace base = zorvan::base;
namespace cmd = zorvan::cmd;
namespace tunnel = zorvan::tunnel;

namespace {

int InputFile(const uint8_t* data, size_t size) {
  static int fd = ::memfd_create("stdin", 0);
  if (fd < 0) __builtin_trap();
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Context ctx = base::Context::Background();
  std::string rest;
  auto text = cmd::readJSONValue(ctx, InputFile(data, size), rest);
  if (!text) return 0;

  api::Connect c;
  if (!api::json::Decode(*text, c)) return 0;
  if (!c.Ready) (void)cmd::notReady(c).message();
  if (c.SSH) {
    if (cmd::checkSSHPart(*c.SSH)) (void)cmd::sshTarget(*c.SSH);
  }
  if (!c.Tunnel) return 0;

  const api::Tunnel& t = *c.Tunnel;
  auto pub = tunnel::wgKey(t.ServerPublicKey);
  if (!pub) return 0;
  if (!c.SSH || !cmd::checkTunnelValues(c)) return 0;
  const std::string config = tunnel::ConfigText(*pub, *pub, t.Endpoint, t.KeepaliveSeconds, t.AllowedIPs);
  if (auto parsed = tunnel::wg::ParseConfig(config); parsed) {
    if (!parsed->peer || parsed->peer->allowed_ips.size() > 1) __builtin_trap();
  }
  return 0;
}
