// What PNG's two fast paths (png_whole_image.h, png_fast_path.h) share: one walk over a file's
// chunks, which learns the layout libpng would take from them or declines the file; the image's
// passes; the check of where libpng would meet the Adler-32; and a stored pixel turned into the
// samples the sink takes.
#ifndef GLIMMARK_ENGINE_PNG_CHUNKS_H
#define GLIMMARK_ENGINE_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_source.h"
#include "png_fast_path.h"

namespace glimmark {

// What may follow the image's last compressed byte in the stream before its Adler-32: the end of
// block code and padding, an empty block or two of a flush. libpng's read that holds the checksum
// must hold this much before it for the check to fall in the last row (png_fast_path.h).
constexpr uint64_t kStreamTail = 64;
// zlib's header and its Adler-32 trailer around the deflate data.
constexpr uint64_t kZlibHeader = 2, kZlibTrailer = 4;

// The CRC of a chunk of that type and data.
uint32_t pngChunkCrc(const uint8_t* type, const uint8_t* data, size_t size);

// IHDR's fields, when they describe an image the fast paths take.
struct PngHeader {
  uint32_t width = 0, height = 0;
  unsigned depth = 0, colourType = 0;
  bool interlaced = false;
  unsigned bitsPerPixel = 0;
};

// False for a header the fast paths decline.
bool readPngHeader(const uint8_t* fields, PngHeader& header);

// The stored rows of one pass, or of the whole image when it is not interlaced.
struct PngPass {
  uint32_t firstColumn = 0, columnStep = 1, firstRow = 0, rowStep = 1;
  uint32_t columns = 0, rows = 0;
  size_t rowBytes = 0;  // the filter type byte not counted
  size_t offset = 0;    // of the first row's filter type byte in the inflated data
  size_t stride() const { return rowBytes + 1; }
  uint32_t imageRow(uint32_t i) const { return firstRow + i * rowStep; }
};

// The stored rows of the image's passes (one when it is not interlaced), one after the other
// as the inflated data holds them; `total` learns their bytes, filter type bytes included.
std::vector<PngPass> pngPassesOf(const PngHeader& header, uint64_t& total);

// Where the compressed data of one IDAT chunk lies in the file.
struct PngSpan {
  uint64_t offset;
  uint32_t length;
};

// A file's layout as its chunks give it, for a fast path that derives from this.
class PngChunks {
 protected:
  PngChunks(ImageSource& source, const PngFastPathLimits& limits) : source_(source), limits_(limits) {}

  bool read(uint64_t offset, uint8_t* out, size_t size);
  // Reads a chunk's data and its CRC, and checks the CRC.
  bool readChecked(const uint8_t* type, uint64_t offset, uint8_t* out, size_t size);
  // Whether the CRC of a chunk that is not kept is right, read a piece at a time.
  bool crcValid(const uint8_t* type, uint64_t offset, uint32_t size);
  bool walkChunks();
  bool readHeader(const uint8_t* fields);
  bool checksumInLastRow() const;
  // The samples of pixel j of a stored row, as the sink takes them.
  void convertPixel(const uint8_t* row, uint32_t j, uint8_t* out) const;
  PngHeader header() const { return {width_, height_, depth_, colourType_, interlaced_, bitsPerPixel_}; }

  ImageSource& source_;
  const PngFastPathLimits limits_;

  uint32_t width_ = 0, height_ = 0;
  unsigned depth_ = 0, colourType_ = 0;
  bool interlaced_ = false;
  unsigned bitsPerPixel_ = 0, pixelBytes_ = 0;
  int channels_ = 0;  // what the sink gets

  uint8_t palette_[768] = {};
  unsigned paletteEntries_ = 0;  // those the image's depth can reach

  std::vector<PngSpan> spans_;
  uint64_t compressedBytes_ = 0;
};

}  // namespace glimmark

#endif
