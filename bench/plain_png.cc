/*
 * Decodes PNG files in full with libpng, or inflates just their image data with libdeflate or
 * ISA-L, so that the cost of inflating can be seen apart from the rest. The two inflating
 * functions share a cache of one file's joined data: the first call for a path also reads the
 * file, and repeated calls only inflate. That cache, the decompressors and the output window are
 * static and unlocked, so calls must not overlap. A writer makes synthetic RGB or RGBA images with
 * the same error handlers.
 */
#include "plain_png.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace glimmark_bench {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Every decoded row passes through here so that no loop can be optimised away.
volatile uint8_t rowSinkByte;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// libpng does not allow an error handler to return. This one jumps to the setjmp of the function
// that is calling into libpng.
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

struct PngSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FilePtr file;
  explicit PngSession(const std::string& path) : file(std::fopen(path.c_str(), "rb")) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~PngSession() {
    // Also covers a session half built, where the info struct could not be made.
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

// The row is passed in by the caller because an error jumps out of libpng without running
// destructors of objects made here. The session must have a file and an info struct.
bool pngDecodeRows(PngSession& s, std::vector<uint8_t>& row) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_init_io(s.png, s.file.get());
  png_read_info(s.png, s.info);
  // Must come before png_read_update_info, and the row size after it. Returns 7 passes for an
  // interlaced image and 1 otherwise; with it, each pass is read as height full rows.
  const int passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  const uint32_t height = png_get_image_height(s.png, s.info);
  row.resize(png_get_rowbytes(s.png, s.info));
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < height; ++y) png_read_row(s.png, row.data(), nullptr);
  }
  png_read_end(s.png, nullptr);
  return true;
}

struct ImageData {
  std::vector<uint8_t> compressed;
  std::vector<uint8_t> inflated;
  bool ok = false;
};

// The joined IDAT data of a file and the size it inflates to, or nothing for a file this does not
// understand.
ImageData readImageData(const std::string& path) {
  ImageData data;
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return data;
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of data
  // and 4 of CRC. The fields read below are all within them.
  if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return data;
  const uint64_t width = be32(&bytes[16]), height = be32(&bytes[20]);
  const unsigned depth = bytes[24], colourType = bytes[25];
  // Samples per pixel by colour type; 0 marks the types that PNG does not define.
  static const unsigned kSamples[] = {1, 0, 3, 1, 2, 0, 4};
  if (colourType > 6 || kSamples[colourType] == 0) return data;
  const uint64_t pixelBits = depth * kSamples[colourType];
  // Each pass's rows, a filter type byte first; one pass when not interlaced.
  static const uint32_t kPasses[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                         {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
  // The same layout as the passes above: first column, column step, first row, row step.
  static const uint32_t kWhole[1][4] = {{0, 1, 0, 1}};
  const bool interlaced = bytes[28] == 1;
  uint64_t inflatedBytes = 0;
  for (const auto& pass : interlaced ? std::vector<const uint32_t*>{kPasses[0], kPasses[1], kPasses[2], kPasses[3],
                                                                    kPasses[4], kPasses[5], kPasses[6]}
                                     : std::vector<const uint32_t*>{kWhole[0]}) {
    // Rounds up, and the test keeps the unsigned subtraction from wrapping. The second pass starts
    // at column 4 with step 8: width 5 gives (1 + 7) / 8 = 1 column, width 4 gives none.
    const uint64_t columns = width > pass[0] ? (width - pass[0] + pass[1] - 1) / pass[1] : 0;
    const uint64_t rows = height > pass[2] ? (height - pass[2] + pass[3] - 1) / pass[3] : 0;
    // Rows are packed to whole bytes: 5 one-bit pixels take 1 byte plus the filter byte, so 2. A
    // pass without columns stores no rows, hence no filter bytes either.
    if (columns > 0) inflatedBytes += rows * ((columns * pixelBits + 7) / 8 + 1);
  }
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const size_t length = be32(&bytes[at]);
    // The loop condition guarantees the 12 bytes of length, type and CRC, so the subtraction
    // cannot wrap. A chunk that runs past the end leaves ok false.
    if (length > bytes.size() - at - 12) return data;
    if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0) {
      // The IDAT chunks carry one zlib stream cut at arbitrary places, so it can be inflated in
      // one call only once joined.
      data.compressed.insert(data.compressed.end(), &bytes[at + 8], &bytes[at + 8] + length);
    }
    at += 12 + length;
  }
  data.inflated.resize(inflatedBytes);
  data.ok = true;
  return data;
}

}  // namespace

bool decodePngPlain(const std::string& path) {
  PngSession s(path);
  // A null info also covers a failed read struct, since it is only created from one.
  if (!s.file || s.info == nullptr) return false;
  std::vector<uint8_t> row;
  const bool ok = pngDecodeRows(s, row);
  if (!row.empty()) rowSinkByte = row[row.size() / 2];
  return ok;
}

namespace {

// The image data of the last file asked for; one file's at a time, so that a 64 MP image's
// inflated buffer does not stay once the next file is timed.
ImageData& imageDataOf(const std::string& path) {
  static std::string last;
  static ImageData data;
  if (path != last) {
    // Frees the old buffers before the next file is read, so that the two are never held together.
    data = ImageData();
    data = readImageData(path);
    // Set even if the read failed, so a file that was refused is not read again on the next call.
    last = path;
  }
  return data;
}

}  // namespace

bool inflatePngImageData(const std::string& path) {
  ImageData& data = imageDataOf(path);
  if (!data.ok) return false;
  static libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
  // With no place given for the actual size, libdeflate reports success only if the output fills
  // the buffer exactly, so this also checks the size computed from the header.
  const libdeflate_result result = libdeflate_zlib_decompress(decompressor, data.compressed.data(),
                                                              data.compressed.size(), data.inflated.data(),
                                                              data.inflated.size(), nullptr);
  rowSinkByte = data.inflated[data.inflated.size() / 2];
  return result == LIBDEFLATE_SUCCESS;
}

bool inflatePngImageDataStreamed(const std::string& path) {
  ImageData& data = imageDataOf(path);
  if (!data.ok) return false;
  static inflate_state* const state = new inflate_state;
  isal_inflate_init(state);
  // Set after isal_inflate_init, which resets it. It makes ISA-L expect the zlib header and
  // checksum around the data.
  state->crc_flag = ISAL_ZLIB;
  state->next_in = data.compressed.data();
  state->avail_in = static_cast<uint32_t>(data.compressed.size());
  static uint8_t window[64 * 1024];
  uint64_t total = 0;
  while (state->block_state != ISAL_BLOCK_FINISH) {
    // Every round writes over the same window. That is allowed because ISA-L keeps the history for
    // back-references in its own state.
    state->next_out = window;
    state->avail_out = sizeof window;
    if (isal_inflate(state) != ISAL_DECOMP_OK) return false;
    const size_t got = static_cast<size_t>(state->next_out - window);
    // No output before the end means the input ran out; without this test the loop would never
    // finish on a truncated stream.
    if (got == 0 && state->block_state != ISAL_BLOCK_FINISH) return false;
    total += got;
    rowSinkByte = static_cast<uint8_t>(rowSinkByte + window[0]);
  }
  return total == data.inflated.size();
}

// Rows are generated and written one at a time. With alpha, the first eighth of the columns fades
// in: at width 800, column 50 gets 50 * 255 / 100 = 127. Below width 8 that eighth is 0 columns,
// and the division by it is never reached.
bool writeRgbPng(const std::string& path, uint32_t width, uint32_t height, bool alpha) {
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // Holds the address of png, not its value: the destroy call at the end sets png to null, and
  // this deleter then does nothing.
  std::unique_ptr<png_structp, void (*)(png_structp*)> owner(&png, [](png_structp* p) {
    if (*p != nullptr) png_destroy_write_struct(p, nullptr);
  });
  if (info == nullptr) return false;
  const unsigned channels = alpha ? 4 : 3;
  std::vector<uint8_t> row(static_cast<size_t>(width) * channels);
  // Comes after the row and the owner are built, so a jump back here leaves both to be destroyed
  // normally by the return.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      // One grain value, 0 to 7, serves all channels of a pixel, so the noise varies brightness
      // and not hue.
      const unsigned grain = (noise >> 16) & 7;
      uint8_t* pixel = &row[static_cast<size_t>(x) * channels];
      pixel[0] = static_cast<uint8_t>(x * 255u / width + grain);
      pixel[1] = static_cast<uint8_t>(y * 255u / height + grain);
      pixel[2] = static_cast<uint8_t>(((x + y) * 128u) / (width + height) + 64 + grain);
      // A mostly opaque alpha that fades at one side, as a cut-out photograph's does.
      if (alpha) pixel[3] = static_cast<uint8_t>(x < width / 8 ? x * 255u / (width / 8) : 255 - grain);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace glimmark_bench
