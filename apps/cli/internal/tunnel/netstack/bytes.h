// Big-endian (network order) fields of packet headers, read and written.
#pragma once

#include <cstdint>

namespace zorvan::tunnel::netstack {

inline uint32_t Load16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t Load32(const uint8_t* p) { return (Load16(p) << 16) | Load16(p + 2); }
inline void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  Store16(p, v >> 16);
  Store16(p + 2, v);
}

}  // namespace zorvan::tunnel::netstack
