// The orientation of a WebP file: its EXIF chunk, among the RIFF chunks after the form type.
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

int webpOrientation(ImageSource& source) {
  uint64_t at = 12;
  uint8_t head[8];
  std::vector<uint8_t> block;
  for (int n = 0; n < kMostChunks && source.readAt(at, head, sizeof head); ++n) {
    const uint32_t length = le32(head + 4);
    if (std::memcmp(head, "EXIF", 4) == 0) {
      if (!readExifBlock(source, at + 8, length, block)) return 1;
      return orientationInExifBlock(block);
    }
    at += uint64_t{8} + length + (length & 1);
  }
  return 1;
}

}  // namespace glimmark
