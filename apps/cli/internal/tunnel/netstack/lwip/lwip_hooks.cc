// The functions behind lwIP's hooks (hooks.h, lwipopts.h), built into lwIP's
// library (cmake/lwip.cmake): lwIP calls them under its core lock, or, for
// assertions, from wherever a check fails.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "hooks.h"

namespace zorvan::tunnel::netstack {
namespace {

static_assert(sizeof(IsnKey) == crypto_shorthash_KEYBYTES);

// Reports a fault inside lwIP on standard error and ends the program. Only
// write(2): this runs in whatever thread found the fault, maybe while
// another holds stdio's locks.
[[noreturn]] void Fatal(std::initializer_list<std::string_view> parts) {
  char line[512];
  size_t n = 0;
  for (std::string_view part : parts) {
    const size_t take = std::min(part.size(), sizeof line - 1 - n);
    std::memcpy(line + n, part.data(), take);
    n += take;
  }
  line[n++] = '\n';
  for (size_t done = 0; done < n;) {
    const ssize_t w = write(STDERR_FILENO, line + done, n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  std::abort();
}

void EnsureSodium() {
  if (sodium_init() < 0) Fatal({"lwIP: libsodium could not be started"});
}

const IsnKey& ProcessKey() {
  static const IsnKey key = [] {
    EnsureSodium();
    IsnKey k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

uint32_t InitialSequence(const IsnKey& key, const ip_addr_t* local_ip, uint16_t local_port,
                         const ip_addr_t* remote_ip, uint16_t remote_port, uint64_t ticks) {
  // Each address with its length in front, so no two tuples hash the same text.
  uint8_t text[2 * (1 + 16) + 4];
  size_t n = 0;
  for (const ip_addr_t* a : {local_ip, remote_ip}) {
    if (IP_IS_V6(a)) {
      text[n++] = 16;
      std::memcpy(text + n, ip_2_ip6(a)->addr, 16);
      n += 16;
    } else {
      text[n++] = 4;
      std::memcpy(text + n, &ip_2_ip4(a)->addr, 4);
      n += 4;
    }
  }
  for (uint16_t port : {local_port, remote_port}) {
    text[n++] = static_cast<uint8_t>(port >> 8);
    text[n++] = static_cast<uint8_t>(port);
  }
  uint8_t hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, text, n, key.data());
  uint32_t f;
  std::memcpy(&f, hash, sizeof f);
  return f + static_cast<uint32_t>(ticks);
}

}  // namespace zorvan::tunnel::netstack

using namespace zorvan::tunnel::netstack;

extern "C" u32_t zorvan_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                                     u16_t remote_port) {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto ticks = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) / 4;
  return InitialSequence(ProcessKey(), local_ip, local_port, remote_ip, remote_port, ticks);
}

extern "C" uint32_t zorvan_lwip_rand(void) {
  EnsureSodium();
  return randombytes_random();
}

extern "C" void zorvan_lwip_assert(const char* message, int line, const char* file) {
  char number[16];
  const auto end = std::to_chars(number, number + sizeof number, line).ptr;
  Fatal({"lwIP: assertion \"", message, "\" failed at ", file, ":", std::string_view(number, end)});
}
