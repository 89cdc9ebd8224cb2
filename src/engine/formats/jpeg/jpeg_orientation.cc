// The orientation of a JPEG file: its first APP1 segment that is Exif, before the first scan.
#include <cstdint>
#include <vector>

#include "byte_order.h"
#include "exif.h"

namespace glimmark {

namespace {

// A bound on the walk over the segments, whatever the file claims.
constexpr int kMostSegments = 4096;

}  // namespace

int jpegOrientation(ImageSource& source) {
  uint64_t at = 2;  // after SOI
  uint8_t marker[4];
  std::vector<uint8_t> block;
  for (int n = 0; n < kMostSegments && source.readAt(at, marker, 2); ++n) {
    if (marker[0] != 0xFF) return 1;
    if (marker[1] == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker[1] == 0xDA || marker[1] == 0xD9) return 1;  // the scan, or the end: no Exif before
    if (marker[1] == 0x01 || (marker[1] >= 0xD0 && marker[1] <= 0xD7)) {
      at += 2;
      continue;
    }
    if (!source.readAt(at + 2, marker + 2, 2)) return 1;
    const uint32_t length = be16(marker + 2);
    if (length < 2) return 1;
    if (marker[1] == 0xE1 && length >= 2 + kExifHeaderBytes) {
      if (!readExifBlock(source, at + 4, length - 2, block)) return 1;
      if (startsWithExifHeader(block)) return orientationInExifBlock(block);
    }
    at += 2 + length;
  }
  return 1;
}

}  // namespace glimmark
