#include "exif.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace glimmark {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
// An Exif block lives in one APP1 segment, so it is at most 64 KB; other containers could
// say more, but the first directory, where the orientation is, sits near the start.
constexpr size_t kLargestBlock = 65535;
// Bounds on the walks over a container's segments or chunks, whatever the file claims.
constexpr int kMostSegments = 4096;
constexpr int kMostChunks = 1 << 20;

const uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};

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

// An Exif block read whole into memory, with or without the "Exif\0\0" that APP1 puts first.
int orientationInExif(std::vector<uint8_t>& block) {
  size_t skip = 0;
  if (block.size() >= sizeof kExifHeader && std::memcmp(block.data(), kExifHeader, sizeof kExifHeader) == 0) {
    skip = sizeof kExifHeader;
  }
  return orientationInTiffBlock(block.data() + skip, block.size() - skip);
}

bool readBlock(ImageSource& source, uint64_t offset, uint64_t length, std::vector<uint8_t>& block) {
  block.resize(static_cast<size_t>(std::min<uint64_t>(length, kLargestBlock)));
  return source.readAt(offset, block.data(), block.size());
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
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

// Markers up to the first scan; the first APP1 that is Exif decides.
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
    const uint32_t length = uint32_t{marker[2]} << 8 | marker[3];
    if (length < 2) return 1;
    if (marker[1] == 0xE1 && length >= 2 + sizeof kExifHeader) {
      if (!readBlock(source, at + 4, length - 2, block)) return 1;
      if (std::memcmp(block.data(), kExifHeader, sizeof kExifHeader) == 0) return orientationInExif(block);
    }
    at += 2 + length;
  }
  return 1;
}

// Chunks up to IEND, wherever eXIf sits among them.
int pngOrientation(ImageSource& source) {
  uint64_t at = 8;  // after the signature
  uint8_t head[8];
  std::vector<uint8_t> block;
  for (int n = 0; n < kMostChunks && source.readAt(at, head, sizeof head); ++n) {
    const uint32_t length = be32(head);
    if (length > 0x7FFFFFFFu) return 1;
    if (std::memcmp(head + 4, "eXIf", 4) == 0) {
      if (!readBlock(source, at + 8, length, block)) return 1;
      return orientationInExif(block);
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) return 1;
    at += uint64_t{12} + length;
  }
  return 1;
}

// RIFF chunks after the WEBP form type.
int webpOrientation(ImageSource& source) {
  uint64_t at = 12;
  uint8_t head[8];
  std::vector<uint8_t> block;
  for (int n = 0; n < kMostChunks && source.readAt(at, head, sizeof head); ++n) {
    const uint32_t length = le32(head + 4);
    if (std::memcmp(head, "EXIF", 4) == 0) {
      if (!readBlock(source, at + 8, length, block)) return 1;
      return orientationInExif(block);
    }
    at += uint64_t{8} + length + (length & 1);
  }
  return 1;
}

int tiffOrientation(ImageSource& source) { return orientationInTiffBlock(source, 0, source.size()); }

}  // namespace glimmark
