// Integers as file formats store them: big-endian (PNG, JPEG) or little-endian (BMP, RIFF),
// read from bytes the caller has already checked are there.
#ifndef GLIMMARK_ENGINE_BYTE_ORDER_H
#define GLIMMARK_ENGINE_BYTE_ORDER_H

#include <cstdint>

namespace glimmark {

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace glimmark

#endif
