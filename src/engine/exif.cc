#include "exif.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace glimmark {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr size_t kLargestBlock = 65535;  // an APP1 segment's data at most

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
  // Entries past the end of the block are not there, whatever the count says.
  const uint64_t room = (size - directory - countBytes) / entryBytes;
  const uint64_t count = std::min(order.get(countField, countBytes), room);
  uint8_t entry[20];
  for (uint64_t n = 0; n < count; ++n) {
    if (!read(directory + countBytes + n * entryBytes, entry, entryBytes)) return 1;
    if (order.get(entry, 2) != kOrientationTag) continue;
    const uint64_t type = order.get(entry + 2, 2);
    const uint64_t values = order.get(entry + 4, big ? 8 : 4);
    const uint8_t* value = entry + (big ? 12 : 8);  // one value fits in the entry itself
    if (values < 1) return 1;
    const uint64_t orientation = type == kShort ? order.get(value, 2) : type == kLong ? order.get(value, 4) : 0;
    return orientation >= 1 && orientation <= 8 ? static_cast<int>(orientation) : 1;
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
