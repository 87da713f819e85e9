// Fuzzes the configuration text parser and the address parsers it uses.
#include <string_view>

#include "tunnel/wg/config.h"

using namespace zorvan::tunnel::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = ParseConfig(text);
  if (c && c->peer) {
    // What parsed must print and parse back to the same endpoint.
    if (c->peer->endpoint) {
      auto again = ParseEndpoint(c->peer->endpoint->ToString());
      if (!again || !(*again == *c->peer->endpoint)) __builtin_trap();
    }
    for (const auto& p : c->peer->allowed_ips) {
      uint8_t ip[16] = {};
      (void)p.Contains(p.family, ip);
    }
  }
  (void)ParseEndpoint(text);
  (void)ParsePrefix(text);
  auto packet = std::span<const uint8_t>(data, size);
  (void)PacketLength(packet);
  (void)PacketSource(packet);
  return 0;
}
