// The orientation of a PNG file: its eXIf chunk, wherever it sits among the chunks before IEND.
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "exif.h"

namespace glimmark {

namespace {

// A bound on the walk over the chunks, whatever the file claims.
constexpr int kMostChunks = 1 << 20;

}  // namespace

int pngOrientation(ImageSource& source) {
  uint64_t at = 8;  // after the signature
  uint8_t head[8];
  std::vector<uint8_t> block;
  for (int n = 0; n < kMostChunks && source.readAt(at, head, sizeof head); ++n) {
    const uint32_t length = be32(head);
    if (length > 0x7FFFFFFFu) return 1;
    if (std::memcmp(head + 4, "eXIf", 4) == 0) {
      if (!readExifBlock(source, at + 8, length, block)) return 1;
      return orientationInExifBlock(block);
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) return 1;
    at += uint64_t{12} + length;
  }
  return 1;
}

}  // namespace glimmark
