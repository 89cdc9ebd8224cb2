/*
 * Feeds bytes through the engine's decoders into sinks that keep what arrives, and builds the
 * small files that the tests feed in. A sink's begin sets the size and channel count that its
 * putRow needs to know how much of a row to read, so begin must come first. expectRows and
 * decodeWhole then compare or join the recorded rows. The file builders are layered: integer
 * writers, then checksums and bit streams, then PNG chunks and whole files. Trouble with files and
 * folders is thrown, while a decode that goes wrong is reported through gtest.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "hash/dct_hash.h"
#include "decoders.h"
#include "hash/phash.h"

namespace glimmark {
// gtest finds this by argument-dependent lookup, so it has to live in the namespace of
// DecodeStatus.
void PrintTo(DecodeStatus status, std::ostream* out) { *out << statusName(status); }
}  // namespace glimmark

namespace glimmark_test {

std::string compatDir() {
  const char* fromEnv = std::getenv("GLIMMARK_COMPAT_DIR");
  // A variable that is set but empty counts as unset. The unquoted name is a macro holding the
  // build's default path.
  return fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : GLIMMARK_COMPAT_DIR;
}

std::string compatImage(const std::string& relative) { return compatDir() + "/images/" + relative; }

const std::vector<CompatRow>& compatTable() {
  // Filled on the first call and shared by later ones. If the lambda throws, the static stays
  // uninitialised and the next call tries again.
  static const std::vector<CompatRow> rows = [] {
    std::ifstream in(compatDir() + "/expected.tsv");
    if (!in) throw std::runtime_error("cannot open the compat table under " + compatDir());
    std::vector<CompatRow> table;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::vector<std::string> cells;
      std::istringstream fields(line);
      std::string cell;
      while (std::getline(fields, cell, '\t')) cells.push_back(cell);
      // getline yields no cell after a trailing tab, so a row with an empty note splits into five.
      // Resizing restores the sixth as an empty string and keeps the indexing below in range;
      // cells past the sixth are dropped.
      cells.resize(6);
      table.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], cells[5]});
    }
    return table;
  }();
  return rows;
}

bool decodedFormat(const CompatRow& row) { return glimmark::decoderNamed(row.format.c_str()) != nullptr; }

std::string hashText(const std::string& path) {
  ulong64 hash = 0;
  // The call's return value is not looked at: the text comes from hash alone, which starts at 0.
  ph_dct_imagehash(path.c_str(), hash);
  return std::to_string(hash);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Stream-buffer iterators take every byte as it is, where istream_iterator would skip
  // whitespace.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string scratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/glimmark-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string and holds
  // the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ---------------------------------------------------------------------------------------

glimmark::DecodeFunction decoderOf(const char* name) {
  const glimmark::Decoder* decoder = glimmark::decoderNamed(name);
  if (decoder == nullptr) {
    // ADD_FAILURE records the failure but does not return, so callers still need something to
    // call: a function that refuses every input instead of a null pointer.
    ADD_FAILURE() << "no decoder named " << name;
    return [](glimmark::ImageSource&, glimmark::RowSink&) { return DecodeStatus::NotAnImage; };
  }
  return decoder->decode;
}

DecodeStatus decodeBytes(const char* format, const Bytes& bytes, glimmark::RowSink& sink) {
  glimmark::ImageSource source = glimmark::ImageSource::ofMemory(bytes.data(), bytes.size());
  return decoderOf(format)(source, sink);
}

glimmark::ImageHash hashBytes(const Bytes& bytes) { return glimmark::hashMemory(bytes.data(), bytes.size()); }

bool hashOfFile(const Bytes& file, uint64_t& hash) {
  const glimmark::ImageHash result = hashBytes(file);
  // On failure the caller's hash keeps its old value.
  if (result.status == DecodeStatus::Ok) hash = result.hash;
  return result.status == DecodeStatus::Ok;
}

// The pixels must be packed without padding: row y starts at y * width * channels.
uint64_t hashOfPixels(uint32_t width, uint32_t height, int channels, const Bytes& pixels) {
  glimmark::BoxSampler sampler;
  EXPECT_TRUE(sampler.begin(width, height, channels));
  const size_t rowSize = static_cast<size_t>(width) * channels;
  for (uint32_t y = 0; y < height; ++y) sampler.putRow(y, &pixels[y * rowSize]);
  EXPECT_TRUE(sampler.complete());
  return glimmark::dctHash(sampler.samples());
}

bool RecordingSink::begin(uint32_t w, uint32_t h, int c) {
  ++beginCalls;
  width = w;
  height = h;
  channels = c;
  return true;
}

// Finds the first wanted row at or after y, and returns the height when none is left. With rows
// {1, 3, 5} of 6 wanted, asking from 2 gives 3 and asking from 6 gives 6.
uint32_t RecordingSink::nextWantedRow(uint32_t y) const {
  if (onlyRows_.empty()) return y;
  auto it = onlyRows_.lower_bound(y);
  return it == onlyRows_.end() ? height : *it;
}

// Copies the full row first, so samples must span width * channels bytes even when few columns are
// wanted. A row delivered twice replaces the earlier copy, but its count in deliveries shows the
// repeat.
void RecordingSink::putRow(uint32_t y, const uint8_t* samples) {
  ++deliveries[y];
  const Bytes row(samples, samples + static_cast<size_t>(width) * channels);
  rows[y] = onlyColumns_.empty() ? row : columnsOf(row, channels, onlyColumns_);
}

Bytes RecordingSink::columnsOf(const Bytes& row, int channels, const std::vector<uint32_t>& columns) {
  Bytes picked;
  // Column x covers bytes x * channels up to (x + 1) * channels: with 3 channels, column 2 is
  // bytes 6 to 8.
  for (uint32_t x : columns) picked.insert(picked.end(), row.begin() + x * channels, row.begin() + (x + 1) * channels);
  return picked;
}

Picture decodeWhole(const Bytes& file) {
  RecordingSink sink;
  glimmark::ImageSource source = glimmark::ImageSource::ofMemory(file.data(), file.size());
  const DecodeStatus status = glimmark::decodeImage(source, sink);
  EXPECT_EQ(status, DecodeStatus::Ok);
  Picture picture{sink.width, sink.height, sink.channels, {}};
  for (uint32_t y = 0; y < sink.height; ++y) {
    const Bytes& row = sink.rows[y];
    picture.pixels.insert(picture.pixels.end(), row.begin(), row.end());
  }
  // A row that never arrived is looked up above as an empty one and adds nothing, so the gap shows
  // here as a short total.
  EXPECT_EQ(picture.pixels.size(), size_t{picture.width} * picture.height * picture.channels);
  return picture;
}

Picture transformed(const Picture& picture, glimmark::Orientation orientation) {
  using glimmark::Orientation;
  const uint32_t w = picture.width, h = picture.height;
  const bool swap = glimmark::transposes(orientation);
  // The sides trade places exactly when the cases below read sx from y and sy from x; otherwise
  // those indexes would run past the stored picture.
  Picture out{swap ? h : w, swap ? w : h, picture.channels, Bytes(picture.pixels.size())};
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      // Where the shown pixel (x, y) is stored.
      uint32_t sx = x, sy = y;
      switch (orientation) {
        case Orientation::Identity: break;
        case Orientation::Flop: sx = w - 1 - x; break;
        case Orientation::Flip: sy = h - 1 - y; break;
        case Orientation::Rotate180: sx = w - 1 - x, sy = h - 1 - y; break;
        case Orientation::Transpose: sx = y, sy = x; break;
        // For a stored 3 x 2 picture the result is 2 x 3, and its top left pixel (0, 0) comes from
        // (0, 1), the stored bottom left: a clockwise quarter turn.
        case Orientation::Rotate90: sx = y, sy = h - 1 - x; break;
        case Orientation::Rotate270: sx = w - 1 - y, sy = x; break;
        case Orientation::Transverse: sx = w - 1 - y, sy = h - 1 - x; break;
      }
      const size_t from = (size_t{sy} * w + sx) * picture.channels;
      const size_t to = (size_t{y} * out.width + x) * picture.channels;
      std::copy_n(&picture.pixels[from], picture.channels, &out.pixels[to]);
    }
  }
  return out;
}

bool RowDigestSink::begin(uint32_t w, uint32_t h, int c) {
  width = w;
  height = h;
  channels = c;
  digests.assign(h, 0);
  return true;
}

void RowDigestSink::putRow(uint32_t y, const uint8_t* samples) {
  uint64_t digest = 14695981039346656037ull;  // FNV-1a
  for (size_t i = 0; i < static_cast<size_t>(width) * channels; ++i) digest = (digest ^ samples[i]) * 1099511628211ull;
  // Setting the lowest bit keeps a delivered row's digest from being 0, the mark of a missing row.
  // Digests that differ only in that bit therefore compare equal.
  digests[y] = digest | 1;
}

// Needs at least one expected row, since the width is taken from the first.
void expectRows(const char* format, const Bytes& bytes, int channels, const Rows& expected) {
  const uint32_t height = static_cast<uint32_t>(expected.size());
  const uint32_t width = static_cast<uint32_t>(expected.front().size() / channels);
  std::set<uint32_t> oddRows;
  for (uint32_t y = 1; y < height; y += 2) oddRows.insert(y);
  std::vector<uint32_t> someColumns;
  // Starts so that the last column is always included: width 5 reads 0, 2, 4 and width 4 reads 1,
  // 3.
  for (uint32_t x = (width - 1) % 2; x < width; x += 2) someColumns.push_back(x);
  const struct {
    std::set<uint32_t> rows;
    std::vector<uint32_t> columns;
    // An empty set or list means everything, to the sink and to the checks below alike. An image
    // one row high has no odd rows, so its later reads want every row too.
    const char* name;
  } reads[] = {{{}, {}, "every row"}, {oddRows, {}, "odd rows"}, {oddRows, someColumns, "odd rows, some columns"}};
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    RecordingSink sink(read.rows, read.columns);
    // A fatal failure leaves the whole function, so the remaining reads are not tried; the trace
    // says which read it was.
    ASSERT_EQ(decodeBytes(format, bytes, sink), DecodeStatus::Ok);
    EXPECT_EQ(sink.beginCalls, 1);
    EXPECT_EQ(sink.height, height);
    EXPECT_EQ(sink.channels, channels);
    for (uint32_t y = 0; y < height; ++y) {
      if (!read.rows.empty() && read.rows.count(y) == 0) continue;
      EXPECT_EQ(sink.deliveries[y], 1) << "row " << y;
      const Bytes want =
          read.columns.empty() ? expected[y] : RecordingSink::columnsOf(expected[y], channels, read.columns);
      EXPECT_EQ(sink.rows[y], want) << "row " << y;
    }
    // The loop skips unwanted rows, so only this count reveals one that was delivered anyway.
    EXPECT_EQ(sink.rows.size(), read.rows.empty() ? height : read.rows.size());
  }
}

// ---------------------------------------------------------------------------------------

void putLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putLe24(Bytes& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  out.push_back(static_cast<uint8_t>(v >> 16));
}
void putLe32(Bytes& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}
void putBe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putBe32(Bytes& out, uint32_t v) {
  putBe16(out, v >> 16);
  putBe16(out, v & 0xFFFF);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc) {
  // Inverting on the way in and out lets calls be chained: passing the CRC of a first part as crc
  // gives the CRC of both parts together.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

namespace {

class BitWriter {
 public:
  // Fills each byte from its lowest bit up, as deflate packs them: put(0b011, 3) on a fresh byte
  // leaves 0x03 with three bits used.
  void put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ == 0) bytes.push_back(0);
      bytes.back() |= ((value >> i) & 1) << used_;
      used_ = (used_ + 1) % 8;
    }
  }
  // Huffman codes go in most significant bit first.
  void code(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) put((value >> i) & 1, 1);
  }
  Bytes bytes;

 private:
  // Bits taken in the last byte. At 0 the next bit opens a new byte, which is why whole header
  // bytes may be placed in bytes beforehand.
  int used_ = 0;
};

}  // namespace

Bytes storedZlib(const Bytes& data) {
  Bytes out = {0x78, 0x01};
  size_t at = 0;
  // The body runs at least once, so empty data still gets its final block, of length 0.
  do {
    // A stored block's length field has 16 bits: 70000 bytes become blocks of 65535 and 4465.
    const size_t n = std::min<size_t>(65535, data.size() - at);
    out.push_back(at + n == data.size() ? 1 : 0);  // the final block's flag, stored
    putLe16(out, static_cast<uint32_t>(n));
    putLe16(out, static_cast<uint32_t>(~n & 0xFFFF));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    at += n;
  } while (at < data.size());
  // Adler-32 of the uncompressed data, which ends the stream in big-endian order.
  uint32_t a = 1, b = 0;
  for (uint8_t v : data) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  putBe32(out, b << 16 | a);
  return out;
}

Bytes zeroStream(uint64_t n) {
  BitWriter stream;
  stream.bytes = {0x78, 0x01};
  stream.put(0b011, 3);  // final block, fixed Huffman codes
  const auto literalZero = [&] { stream.code(0b00110000, 8); };
  uint64_t left = n;
  // A copy at distance 1 repeats the previous byte, so one literal has to come first. For n = 600
  // that is 1 literal, 2 copies making 516, and 83 more literals.
  if (left > 0) {
    literalZero();
    --left;
  }
  for (; left >= 258; left -= 258) {
    // Length symbol 285, which carries no extra bits; nor does the distance code after it.
    stream.code(0b11000101, 8);  // length 258
    stream.code(0, 5);           // distance 1
  }
  for (; left > 0; --left) literalZero();
  stream.code(0, 7);  // end of block
  Bytes out = stream.bytes;
  // The low sum stays at 1 over zeros, so the high sum grows by 1 a byte and ends at n modulo
  // 65521.
  putBe32(out, static_cast<uint32_t>(n % 65521) << 16 | 1);  // Adler-32 of n zeros
  return out;
}

void appendPngChunk(Bytes& png, const char* type, const Bytes& data) {
  putBe32(png, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers the type and data but not the
  // length.
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  putBe32(png, crc32(&png[start], png.size() - start));
}

Bytes pngHeader(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType, bool interlaced) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  putBe32(ihdr, width);
  putBe32(ihdr, height);
  ihdr.insert(ihdr.end(), {bitDepth, colourType, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
  appendPngChunk(png, "IHDR", ihdr);
  return png;
}

// The image data goes in as given, without a check that it matches the stated size.
Bytes grayPng(uint32_t width, uint32_t height, bool interlaced, const Bytes& imageData) {
  Bytes png = pngHeader(width, height, 8, 0, interlaced);
  appendPngChunk(png, "IDAT", imageData);
  appendPngChunk(png, "IEND", {});
  return png;
}

uint64_t grayImageDataBytes(uint32_t width, uint32_t height, bool interlaced) {
  if (!interlaced) return uint64_t{height} * (uint64_t{width} + 1);
  // Each pass as first column, first row, column step, row step.
  static const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const auto& p : passes) {
    // Rounds up, and the test before it keeps the unsigned subtraction from wrapping. In the
    // second pass, width 5 gives (5 - 4 + 7) / 8 = 1 column and width 4 gives none.
    const uint64_t columns = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const uint64_t rows = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
    // A pass without columns has no rows, hence no filter bytes. An 8 x 8 image totals 79 bytes
    // interlaced against 72 plain.
    if (columns > 0) total += rows * (columns + 1);
  }
  return total;
}

Bytes jpegHeader(uint16_t width, uint16_t height) {
  Bytes f = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  f.insert(f.end(), 64, 1);
  // The frame header stores height before width, each high byte first.
  f.insert(f.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                     static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x01, 0x01, 0x11, 0x00});
  // One DC table with a single code of length 1 and one AC table likewise.
  for (uint8_t cls : {0x00, 0x10}) {
    // The length 0x14 counts itself (2), the table's class and number (1), sixteen counts of codes
    // by length and one symbol.
    f.insert(f.end(), {0xFF, 0xC4, 0x00, 0x14, cls, 1});
    f.insert(f.end(), 15, 0);
    f.push_back(0);
  }
  f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  return f;
}

}  // namespace glimmark_test
