#include "png_chunks.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "decode_limits.h"

namespace glimmark {

namespace {

constexpr uint32_t chunkType(const char (&name)[5]) {
  return uint32_t{uint8_t(name[0])} << 24 | uint32_t{uint8_t(name[1])} << 16 | uint32_t{uint8_t(name[2])} << 8 |
         uint32_t{uint8_t(name[3])};
}
constexpr uint32_t kIhdr = chunkType("IHDR");
constexpr uint32_t kPlte = chunkType("PLTE");
constexpr uint32_t kTrns = chunkType("tRNS");
constexpr uint32_t kIdat = chunkType("IDAT");
constexpr uint32_t kIend = chunkType("IEND");

// The format's limit on a chunk's length, which libpng enforces too.
constexpr uint32_t kLongestChunk = 0x7FFFFFFF;

// Adam7's passes: first column, column step, first row, row step.
constexpr uint32_t kAdam7[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                   {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};

bool isLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

uint32_t pngChunkCrc(const uint8_t* type, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(libdeflate_crc32(libdeflate_crc32(0, type, 4), data, size));
}

bool PngChunks::read(uint64_t offset, uint8_t* out, size_t size) {
  if (source_.memory() != nullptr) {
    std::memcpy(out, source_.memory() + offset, size);
    return true;
  }
  return source_.readAt(offset, out, size);
}

bool PngChunks::readChecked(const uint8_t* type, uint64_t offset, uint8_t* out, size_t size) {
  uint8_t crc[4];
  return read(offset, out, size) && read(offset + size, crc, 4) && pngChunkCrc(type, out, size) == be32(crc);
}

bool PngChunks::crcValid(const uint8_t* type, uint64_t offset, uint32_t size) {
  uint8_t piece[4096];
  uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, type, 4));
  for (uint32_t done = 0; done < size;) {
    const uint32_t n = std::min<uint32_t>(size - done, sizeof piece);
    if (!read(offset + done, piece, n)) return false;
    crc = static_cast<uint32_t>(libdeflate_crc32(crc, piece, n));
    done += n;
  }
  uint8_t stored[4];
  return read(offset + size, stored, 4) && crc == be32(stored);
}

bool readPngHeader(const uint8_t* fields, PngHeader& header) {
  header.width = be32(fields);
  header.height = be32(fields + 4);
  header.depth = fields[8];
  header.colourType = fields[9];
  if (!sizeWithinLimits(header.width, header.height) || fields[10] != 0 || fields[11] != 0 || fields[12] > 1) {
    return false;
  }
  header.interlaced = fields[12] == 1;
  const unsigned depth = header.depth;
  unsigned samples = 0;
  bool depthValid = false;
  switch (header.colourType) {
    case 0:
      samples = 1;
      depthValid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      samples = 1;
      depthValid = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      samples = header.colourType == 2 ? 3 : header.colourType == 4 ? 2 : 4;
      depthValid = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!depthValid) return false;
  header.bitsPerPixel = depth * samples;
  return true;
}

std::vector<PngPass> pngPassesOf(const PngHeader& header, uint64_t& total) {
  const auto rowBytes = [&](uint64_t columns) { return (columns * header.bitsPerPixel + 7) / 8; };
  std::vector<PngPass> passes;
  total = 0;
  for (int p = 0; p < (header.interlaced ? 7 : 1); ++p) {
    PngPass pass;
    if (header.interlaced) {
      pass.firstColumn = kAdam7[p][0];
      pass.columnStep = kAdam7[p][1];
      pass.firstRow = kAdam7[p][2];
      pass.rowStep = kAdam7[p][3];
    }
    const uint32_t width = header.width, height = header.height;
    pass.columns = width > pass.firstColumn ? (width - pass.firstColumn + pass.columnStep - 1) / pass.columnStep : 0;
    pass.rows = height > pass.firstRow ? (height - pass.firstRow + pass.rowStep - 1) / pass.rowStep : 0;
    // An empty pass stores nothing, not even filter type bytes.
    if (pass.columns == 0) pass.rows = 0;
    pass.rowBytes = static_cast<size_t>(rowBytes(pass.columns));
    pass.offset = static_cast<size_t>(total);
    total += uint64_t{pass.rows} * (pass.rowBytes + 1);
    passes.push_back(pass);
  }
  return passes;
}

bool PngChunks::readHeader(const uint8_t* fields) {
  PngHeader header;
  if (!readPngHeader(fields, header)) return false;
  width_ = header.width;
  height_ = header.height;
  depth_ = header.depth;
  colourType_ = header.colourType;
  interlaced_ = header.interlaced;
  bitsPerPixel_ = header.bitsPerPixel;
  pixelBytes_ = std::max(1u, bitsPerPixel_ / 8);
  channels_ = colourType_ == 0 || colourType_ == 4 ? 1 : 3;
  return true;
}

// Signature, IHDR first, PLTE and tRNS where they belong, the IDAT chunks one after the other,
// IEND; any other chunk must be ancillary, and is skipped with its CRC checked, as libpng checks it
// (and warns of a wrong one).
bool PngChunks::walkChunks() {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const uint64_t size = source_.size();
  uint64_t at = source_.position();
  uint8_t signature[8];
  if (size < at || size - at < 8 || !read(at, signature, 8) || std::memcmp(signature, kSignature, 8) != 0) {
    return false;
  }
  at += 8;
  enum class Place { BeforeImageData, InImageData, AfterImageData } place = Place::BeforeImageData;
  bool haveHeader = false, havePalette = false, haveTransparency = false;
  for (;;) {
    uint8_t head[8];
    if (size - at < 12 || !read(at, head, 8)) return false;
    const uint32_t length = be32(head);
    const uint8_t* type = head + 4;
    if (length > kLongestChunk || length > size - at - 12) return false;
    if (!isLetter(type[0]) || !isLetter(type[1]) || !isLetter(type[2]) || !isLetter(type[3])) return false;
    const uint32_t kind = be32(type);
    const uint64_t data = at + 8;
    if (!haveHeader) {
      uint8_t fields[13];
      if (kind != kIhdr || length != 13 || !readChecked(type, data, fields, 13) || !readHeader(fields)) return false;
      haveHeader = true;
    } else if (kind == kIhdr) {
      return false;
    } else if (kind == kPlte) {
      if (place != Place::BeforeImageData || havePalette || colourType_ == 0 || colourType_ == 4) return false;
      if (length == 0 || length % 3 != 0 || length > sizeof palette_) return false;
      if (!readChecked(type, data, palette_, length)) return false;
      // libpng keeps only the entries the depth can index.
      paletteEntries_ = std::min(length / 3, colourType_ == 3 ? 1u << depth_ : 256u);
      havePalette = true;
    } else if (kind == kTrns) {
      // Transparency only adds an alpha channel, which is dropped; it still has to be one that
      // libpng takes without complaint.
      if (place != Place::BeforeImageData || haveTransparency) return false;
      const bool lengthValid = colourType_ == 0   ? length == 2
                               : colourType_ == 2 ? length == 6
                               : colourType_ == 3 ? havePalette && length >= 1 && length <= paletteEntries_
                                                  : false;
      uint8_t alpha[256];
      if (!lengthValid || !readChecked(type, data, alpha, length)) return false;
      haveTransparency = true;
    } else if (kind == kIdat) {
      if (place == Place::AfterImageData || (colourType_ == 3 && !havePalette)) return false;
      // Past the longest chunk, libpng still takes image data up to what the image holds.
      const uint64_t imageRows = uint64_t{height_} * ((uint64_t{width_} * bitsPerPixel_ + 7) / 8 + 1);
      if (length > limits_.longestChunk && length > imageRows) return false;
      if (length > 0) spans_.push_back({data, length});
      compressedBytes_ += length;
      place = Place::InImageData;
    } else if (kind == kIend) {
      uint8_t crc[4];
      return place != Place::BeforeImageData && length == 0 && read(data, crc, 4) &&
             pngChunkCrc(type, crc, 0) == be32(crc);
    } else {
      // Bit 5 of the first letter clear: a critical chunk, which no decoder may skip.
      if ((type[0] & 0x20) == 0 || length > limits_.longestChunk || !crcValid(type, data, length)) return false;
      if (place == Place::InImageData) place = Place::AfterImageData;
    }
    at = data + length + 4;
  }
}

// Whether libpng would meet the Adler-32 within the call that reads the image's last row: when its
// last read of image data starts at the stream's start, or holds the trailer and a tail before it.
bool PngChunks::checksumInLastRow() const {
  if (spans_.empty() || compressedBytes_ < kZlibHeader + kZlibTrailer) return false;
  const uint64_t lastRead = (uint64_t{spans_.back().length} - 1) % limits_.imageDataReadSize + 1;
  return compressedBytes_ - lastRead <= kZlibHeader || lastRead >= kZlibTrailer + kStreamTail;
}

void PngChunks::convertPixel(const uint8_t* row, uint32_t j, uint8_t* out) const {
  if (depth_ < 8) {
    const uint32_t bit = j * depth_;
    const unsigned value = (row[bit / 8] >> (8 - depth_ - bit % 8)) & ((1u << depth_) - 1);
    if (colourType_ == 3) {
      std::memcpy(out, palette_ + 3 * value, 3);
    } else {
      out[0] = static_cast<uint8_t>(value * (255 / ((1u << depth_) - 1)));  // 0/255, 85 v, 17 v
    }
    return;
  }
  // 8 or 16 bits a sample, each sample's high byte first; alpha is the last sample.
  const uint8_t* pixel = row + static_cast<size_t>(j) * pixelBytes_;
  const unsigned sampleBytes = depth_ / 8;
  if (colourType_ == 3) {
    std::memcpy(out, palette_ + 3 * pixel[0], 3);
  } else if (channels_ == 1) {
    out[0] = pixel[0];
  } else {
    out[0] = pixel[0];
    out[1] = pixel[sampleBytes];
    out[2] = pixel[2 * sampleBytes];
  }
}

}  // namespace glimmark
