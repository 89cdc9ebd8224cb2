#include "exif.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace glimmark {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr size_t kLargestBlock = 65535;  // an APP1 segment's data at most

// The bytes of one value of an integer type, and whether it is signed; 0 for other types.
// libtiff reads a SHORT field from any of these, and so do Exif readers.
struct IntegerType {
  int bytes;
  bool isSigned;
};
IntegerType integerType(uint64_t type) {
  switch (type) {
    case 1: return {1, false};   // BYTE
    case 3: return {2, false};   // SHORT
    case 4: return {4, false};   // LONG
    case 6: return {1, true};    // SBYTE
    case 8: return {2, true};    // SSHORT
    case 9: return {4, true};    // SLONG
    case 16: return {8, false};  // LONG8, BigTIFF
    case 17: return {8, true};   // SLONG8, BigTIFF
    default: return {0, false};
  }
}
const uint8_t kExifHeader[kExifHeaderBytes] = {'E', 'x', 'i', 'f', 0, 0};

// Reads integers of a TIFF-structured block in its byte order.
struct ByteOrder {
  bool big;
  uint64_t get(const uint8_t* p, int bytes) const {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= uint64_t{p[big ? bytes - 1 - k : k]} << (8 * k);
    return v;
  }
};

// The orientation in the first directory of a TIFF-structured block of `size` bytes, read
// through `read(offset, out, count)`, which answers false for bytes it does not have.
template <typename Read>
int orientationIn(Read read, uint64_t size) {
  uint8_t header[16];
  if (size < 8 || !read(0, header, 8)) return 1;
  if (!(header[0] == 'I' && header[1] == 'I') && !(header[0] == 'M' && header[1] == 'M')) return 1;
  const ByteOrder order{header[0] == 'M'};
  const uint64_t magic = order.get(header + 2, 2);
  // Classic: 2-byte counts, 12-byte entries, 4-byte offsets. BigTIFF: 8, 20 and 8.
  const bool big = magic == 43;
  if (magic != 42 && !big) return 1;
  uint64_t directory = order.get(header + 4, 4);
  if (big) {
    if (size < 16 || !read(0, header, 16) || order.get(header + 4, 2) != 8) return 1;
    directory = order.get(header + 8, 8);
  }
  const int countBytes = big ? 8 : 2;
  const uint64_t entryBytes = big ? 20 : 12;
  uint8_t countField[8];
  if (directory >= size || size - directory < static_cast<uint64_t>(countBytes) ||
      !read(directory, countField, countBytes)) {
    return 1;
  }
  // A directory whose entries run past the end of the block is damaged as a whole: libtiff
  // cannot read it, and exiftool calls it bad and reads none of it.
  const uint64_t count = order.get(countField, countBytes);
  if (count > (size - directory - countBytes) / entryBytes) return 1;
  uint8_t entry[20];
  for (uint64_t n = 0; n < count; ++n) {
    if (!read(directory + countBytes + n * entryBytes, entry, entryBytes)) return 1;
    if (order.get(entry, 2) != kOrientationTag) continue;
    // One value of an integer type, which sits in the entry itself. Any other count is a
    // damaged tag, which libtiff ignores and exiftool does not name: the image as stored.
    const IntegerType type = integerType(order.get(entry + 2, 2));
    const uint64_t values = order.get(entry + 4, big ? 8 : 4);
    const int inEntry = big ? 8 : 4;
    if (type.bytes == 0 || type.bytes > inEntry || values != 1) return 1;
    const uint64_t raw = order.get(entry + (big ? 12 : 8), type.bytes);
    const bool negative = type.isSigned && (raw >> (8 * type.bytes - 1)) != 0;
    return !negative && raw >= 1 && raw <= 8 ? static_cast<int>(raw) : 1;
  }
  return 1;
}

}  // namespace

int orientationInTiffBlock(const uint8_t* block, size_t size) {
  return orientationIn(
      [&](uint64_t offset, uint8_t* out, uint64_t count) {
        if (offset > size || count > size - offset) return false;
        std::memcpy(out, block + offset, static_cast<size_t>(count));
        return true;
      },
      size);
}

int orientationInTiffBlock(ImageSource& source, uint64_t offset, uint64_t size) {
  return orientationIn(
      [&](uint64_t at, uint8_t* out, uint64_t count) {
        return at <= size && count <= size - at && source.readAt(offset + at, out, static_cast<size_t>(count));
      },
      size);
}

bool startsWithExifHeader(const std::vector<uint8_t>& block) {
  return block.size() >= sizeof kExifHeader && std::memcmp(block.data(), kExifHeader, sizeof kExifHeader) == 0;
}

bool readExifBlock(ImageSource& source, uint64_t offset, uint64_t length, std::vector<uint8_t>& block) {
  block.resize(static_cast<size_t>(std::min<uint64_t>(length, kLargestBlock)));
  return source.readAt(offset, block.data(), block.size());
}

int orientationInExifBlock(const std::vector<uint8_t>& block) {
  const size_t skip = startsWithExifHeader(block) ? sizeof kExifHeader : 0;
  return orientationInTiffBlock(block.data() + skip, block.size() - skip);
}

}  // namespace glimmark
