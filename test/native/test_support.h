// What the engine tests share: the compat table, files and folders, the sinks that record
// what a decoder delivers, and builders of the bytes of small image files.
#ifndef GLIMMARK_TEST_SUPPORT_H
#define GLIMMARK_TEST_SUPPORT_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hash/dct_hash.h"
#include "decode_status.h"
#include "decoder.h"
#include "image_file.h"

namespace glimmark {
// So that gtest names a status instead of printing its number.
void PrintTo(DecodeStatus status, std::ostream* out);
}  // namespace glimmark

#if defined(__SANITIZE_ADDRESS__)
#define GLIMMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLIMMARK_SANITIZED 1
#endif
#endif

namespace glimmark_test {

using glimmark::DecodeStatus;

// Whether this build runs under AddressSanitizer: then time bounds measure the sanitizer, and
// the largest inputs of the slowest tests are left out.
#ifdef GLIMMARK_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;  // top row first

// ---------------------------------------------------------------------------------------
// The compat table and files

struct CompatRow {
  std::string path;      // relative to the images folder
  std::string expected;  // the hash text Glimmark must give
  std::string phash;     // what pHash 0.9.6 gave
  std::string cls;       // phash, differs:<rule> or unreadable
  std::string format;    // found from the first bytes
  std::string note;
};

// The compat folder: GLIMMARK_COMPAT_DIR from the environment, else the build's default.
std::string compatDir();
std::string compatImage(const std::string& relative);
const std::vector<CompatRow>& compatTable();
// Whether the engine has a decoder for the row's format.
bool decodedFormat(const CompatRow& row);

// The hash text the add-on gives for a path: decimal, "0" when it cannot be read.
std::string hashText(const std::string& path);

Bytes readFile(const std::string& path);
// A fresh, empty directory for one test's files; removed by the caller if it wants.
std::string scratchDir();
void writeFile(const std::string& path, const Bytes& bytes);

// ---------------------------------------------------------------------------------------
// Decoding

// The decoder of a format, by the table's name; fails the test when there is none.
glimmark::DecodeFunction decoderOf(const char* name);
// Runs one decoder on bytes held in memory.
DecodeStatus decodeBytes(const char* format, const Bytes& bytes, glimmark::RowSink& sink);
// The whole read path on bytes in memory, as the add-on hashes a file.
glimmark::ImageHash hashBytes(const Bytes& bytes);
// The same, for tests that only need the hash: false when the bytes cannot be read.
bool hashOfFile(const Bytes& file, uint64_t& hash);
// The hash of an image given as rows of 1 or 3 samples per pixel, without any decoder.
uint64_t hashOfPixels(uint32_t width, uint32_t height, int channels, const Bytes& pixels);

// Records what a decoder delivers. With `onlyRows` set it wants just those rows; with
// `onlyColumns` set (in increasing order) it reads, and records, just those columns.
class RecordingSink : public glimmark::RowSink {
 public:
  explicit RecordingSink(std::set<uint32_t> onlyRows = {}, std::vector<uint32_t> onlyColumns = {})
      : onlyRows_(std::move(onlyRows)), onlyColumns_(std::move(onlyColumns)) {}

  bool begin(uint32_t w, uint32_t h, int c) override;
  uint32_t nextWantedRow(uint32_t y) const override;
  void putRow(uint32_t y, const uint8_t* samples) override;
  std::vector<uint32_t> columnsRead() const override { return onlyColumns_; }

  // The samples of the given columns of a row, in order.
  static Bytes columnsOf(const Bytes& row, int channels, const std::vector<uint32_t>& columns);

  int beginCalls = 0;
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::map<uint32_t, Bytes> rows;
  std::map<uint32_t, int> deliveries;

 private:
  std::set<uint32_t> onlyRows_;
  std::vector<uint32_t> onlyColumns_;
};

// A decoded picture: rows of 1 or 3 samples per pixel, top row first.
struct Picture {
  uint32_t width = 0, height = 0;
  int channels = 0;
  Bytes pixels;
};
// Every row and column of a file through its format's decoder (for JPEG, libjpeg-turbo's plain
// decode: no row or block is skipped when every column is wanted). Fails the test otherwise.
Picture decodeWhole(const Bytes& file);
// The picture mirrored or turned as the orientation says, pixel by pixel.
Picture transformed(const Picture& picture, glimmark::Orientation orientation);

// Keeps a digest of each row a decoder delivers, for images too large to record whole.
class RowDigestSink : public glimmark::RowSink {
 public:
  bool begin(uint32_t w, uint32_t h, int c) override;
  uint32_t nextWantedRow(uint32_t y) const override { return y; }
  void putRow(uint32_t y, const uint8_t* samples) override;

  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint64_t> digests;  // by row; 0 for a row never delivered
};

// Decodes wanting every row, wanting only the odd ones, and wanting the odd ones in every
// other column counted from the last, and checks each against the expected rows.
void expectRows(const char* format, const Bytes& bytes, int channels, const Rows& expected);

// ---------------------------------------------------------------------------------------
// Bytes

void putLe16(Bytes& out, uint32_t v);
void putLe24(Bytes& out, uint32_t v);
void putLe32(Bytes& out, uint32_t v);
void putBe16(Bytes& out, uint32_t v);
void putBe32(Bytes& out, uint32_t v);
Bytes operator+(Bytes a, const Bytes& b);
Bytes text(const std::string& s);

uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

// A zlib stream holding `data` in stored (uncompressed) blocks.
Bytes storedZlib(const Bytes& data);

// A zlib stream of n zero bytes in one fixed-Huffman block: a literal 0, then copies of 258
// bytes at distance 1 (13 bits each), so the stream inflates about 160 times its size.
Bytes zeroStream(uint64_t n);

// PNG: a chunk with its length and CRC; a file of 8-bit gray (colour type 0) whose image
// data is the given zlib stream.
void appendPngChunk(Bytes& png, const char* type, const Bytes& data);
Bytes pngHeader(uint32_t width, uint32_t height, uint8_t bitDepth = 8, uint8_t colourType = 2, bool interlaced = false);
Bytes grayPng(uint32_t width, uint32_t height, bool interlaced, const Bytes& imageData);
// The bytes of 8-bit gray image data, filter bytes included, plain or Adam7-interlaced.
uint64_t grayImageDataBytes(uint32_t width, uint32_t height, bool interlaced);

// A baseline JPEG header (SOI, DQT, SOF0, DHT, SOS) with the given size and no scan data.
Bytes jpegHeader(uint16_t width, uint16_t height);

}  // namespace glimmark_test

#endif
