// The orientation of a PNG file: its eXIf chunk, wherever it sits among the chunks before IEND.
// A chunk whose CRC does not match is not used: libpng drops an ancillary chunk with a bad
// CRC, so the picture it gives comes without that orientation.
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "exif.h"

namespace glimmark {

namespace {

// A bound on the walk over the chunks, whatever the file claims.
constexpr int kMostChunks = 1 << 20;

// Whether the chunk of `length` data bytes at `at` (its length field) holds the CRC of its
// type and data, read a piece at a time.
bool crcMatches(ImageSource& source, uint64_t at, uint32_t length) {
  uint8_t piece[16 * 1024];
  uint32_t crc = 0;
  for (uint64_t done = 0, total = uint64_t{4} + length; done < total;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, total - done));
    if (!source.readAt(at + 4 + done, piece, n)) return false;
    crc = libdeflate_crc32(crc, piece, n);
    done += n;
  }
  uint8_t stored[4];
  return source.readAt(at + 8 + length, stored, sizeof stored) && be32(stored) == crc;
}

}  // namespace

int pngOrientation(ImageSource& source) {
  uint64_t at = 8;  // after the signature
  uint8_t head[8];
  std::vector<uint8_t> block;
  for (int n = 0; n < kMostChunks && source.readAt(at, head, sizeof head); ++n) {
    const uint32_t length = be32(head);
    if (length > 0x7FFFFFFFu) return 1;
    if (std::memcmp(head + 4, "eXIf", 4) == 0) {
      if (!crcMatches(source, at, length) || !readExifBlock(source, at + 8, length, block)) return 1;
      return orientationInExifBlock(block);
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) return 1;
    at += uint64_t{12} + length;
  }
  return 1;
}

}  // namespace glimmark
