// The JPEG decoder: rows it skips leave the rows it reads exactly as a full decode gives
// them, damage is reported at its level with the picture libjpeg gives, the budget is weighed
// on the image's own data, and refusals say why.
#include <gtest/gtest.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "decoders.h"
#include "hash/dct_hash.h"
#include "formats/jpeg/jpeg_budget.h"
#include "test_support.h"

extern "C" {
#include <jpeglib.h>
}

namespace glimmark_test {
namespace {

// JPEG files made here with libjpeg's compressor, of any size, sampling and scan layout.
struct JpegSampling {
  int h, v;
};

struct Errors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void onError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1); }

// No C++ object with a destructor lives in here: libjpeg's errors longjmp back to it.
bool compress(jpeg_compress_struct* cinfo, const uint8_t* pixels, uint32_t width, uint32_t height,
              const std::vector<JpegSampling>& sampling, bool progressive, int quality,
              unsigned char** out, unsigned long* size) {
  if (setjmp(reinterpret_cast<Errors*>(cinfo->err)->jump)) return false;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, out, size);
  const int components = static_cast<int>(sampling.size());
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = components;
  cinfo->in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  for (int c = 0; c < components; ++c) {
    cinfo->comp_info[c].h_samp_factor = sampling[c].h;
    cinfo->comp_info[c].v_samp_factor = sampling[c].v;
  }
  if (progressive) jpeg_simple_progression(cinfo);
  jpeg_start_compress(cinfo, TRUE);
  const size_t rowSize = size_t{width} * components;
  while (cinfo->next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPLE*>(pixels + cinfo->next_scanline * rowSize);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// A picture of gradients and fine detail; one component (gray) or three (YCbCr from RGB), each
// with its sampling factors.
Bytes makeJpeg(uint32_t width, uint32_t height, const std::vector<JpegSampling>& sampling, bool progressive = false,
               int quality = 90) {
  const int components = static_cast<int>(sampling.size());
  Bytes pixels(size_t{width} * height * components);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        const uint32_t smooth = (x * (3 + c) + y * (5 - c)) * 255 / (width * 3 + height * 5);
        const uint32_t detail = ((x / 7) ^ (y / 5)) & 1 ? 40 : 0;
        pixels[(size_t{y} * width + x) * components + c] = static_cast<uint8_t>((smooth + detail) % 256);
      }
    }
  }
  jpeg_compress_struct cinfo{};
  Errors errors{};
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = onError;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool made = compress(&cinfo, pixels.data(), width, height, sampling, progressive, quality, &out, &size);
  jpeg_destroy_compress(&cinfo);
  Bytes file;
  if (made) file.assign(out, out + size);
  std::free(out);
  EXPECT_TRUE(made) << "libjpeg could not compress the test picture";
  return file;
}

// The rows and columns the hash reads of an image, from a sampler that sees its header.
struct HashReads {
  std::set<uint32_t> rows;
  std::vector<uint32_t> columns;
};

HashReads hashReadsOf(const Bytes& jpeg) {
  struct SizeProbe : glimmark::RowSink {
    bool begin(uint32_t w, uint32_t h, int c) override {
      height = h;
      accepted = sampler.begin(w, h, c);
      return false;  // the size is all that is wanted
    }
    uint32_t nextWantedRow(uint32_t y) const override { return y; }
    void putRow(uint32_t, const uint8_t*) override {}
    glimmark::BoxSampler sampler;
    uint32_t height = 0;
    bool accepted = false;
  } probe;
  decodeBytes("jpeg", jpeg, probe);
  HashReads reads;
  if (!probe.accepted) return reads;
  for (uint32_t y = probe.sampler.nextWantedRow(0); y < probe.height; y = probe.sampler.nextWantedRow(y + 1)) {
    reads.rows.insert(y);
  }
  reads.columns = probe.sampler.columnsRead();
  return reads;
}

// Decodes wanting only the rows the hash reads, and wanting every row: the rows read must match.
void expectSkippingLeavesReadRows(const Bytes& jpeg, const std::string& name) {
  const HashReads reads = hashReadsOf(jpeg);
  ASSERT_FALSE(reads.rows.empty()) << name;
  RecordingSink skipping(reads.rows), full;
  ASSERT_EQ(decodeBytes("jpeg", jpeg, skipping), DecodeStatus::Ok) << name;
  ASSERT_EQ(decodeBytes("jpeg", jpeg, full), DecodeStatus::Ok) << name;
  ASSERT_EQ(skipping.rows.size(), reads.rows.size()) << name;
  for (const auto& [y, samples] : skipping.rows) ASSERT_TRUE(samples == full.rows[y]) << name << ": row " << y;
}

TEST(JpegDecoder, SkippedRowsLeaveTheReadRowsAsAFullDecodeGivesThem) {
  size_t files = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg" || row.expected == "0") continue;
    expectSkippingLeavesReadRows(readFile(compatImage(row.path)), row.path);
    if (HasFatalFailure()) return;
    ++files;
  }
  std::cout << "skipped rows checked on " << files << " JPEG files\n";
  EXPECT_GT(files, 100u);
}

// libjpeg-turbo 2.1 skips rows wrongly when every component is sampled twice vertically, by
// how the skip ends against the height; these heights each met it.
TEST(JpegDecoder, EveryComponentSampledTwiceVerticallyHashesAsAFullDecode) {
  const struct {
    const char* name;
    std::vector<JpegSampling> sampling;
  } samplings[] = {
      {"gray 2x2", {{2, 2}}},
      {"1x2,1x2,1x2", {{1, 2}, {1, 2}, {1, 2}}},
      {"2x2,1x2,1x2", {{2, 2}, {1, 2}, {1, 2}}},
      {"4:2:0, for contrast", {{2, 2}, {1, 1}, {1, 1}}},
  };
  for (const auto& s : samplings) {
    for (const uint32_t height : {350u, 480u, 600u}) {
      for (const bool progressive : {false, true}) {
        const std::string name = std::string(s.name) + " " + std::to_string(height) + " rows" +
                                 (progressive ? " progressive" : "");
        const Bytes jpeg = makeJpeg(300, height, s.sampling, progressive);
        const Picture whole = decodeWhole(jpeg);
        const glimmark::ImageHash hashed = hashBytes(jpeg);
        ASSERT_EQ(hashed.status, DecodeStatus::Ok) << name;
        EXPECT_EQ(hashed.hash, hashOfPixels(whole.width, whole.height, whole.channels, whole.pixels)) << name;
        expectSkippingLeavesReadRows(jpeg, name);
      }
    }
  }
}

TEST(JpegDecoder, RefusalsSayWhy) {
  const CompatRow* baseline = nullptr;
  for (const CompatRow& row : compatTable()) {
    if (row.format == "jpeg" && row.expected != "0" && row.note.find("baseline") != std::string::npos) {
      baseline = &row;
      break;
    }
  }
  ASSERT_NE(baseline, nullptr);
  const Bytes jpeg = readFile(compatImage(baseline->path));
  Bytes twelveBit = jpegHeader(16, 16);
  twelveBit[4 + 2 + 65 + 4] = 12;  // the sample precision of the SOF0 segment after the DQT
  const struct {
    const char* name;
    Bytes bytes;
    DecodeStatus status;
  } cases[] = {
      {"cut inside the header", Bytes(jpeg.begin(), jpeg.begin() + 30), DecodeStatus::Truncated},
      {"12-bit samples", twelveBit, DecodeStatus::Unsupported},
      {"a scan that never starts", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, DecodeStatus::Corrupt},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(decodeBytes("jpeg", c.bytes, sink), c.status) << c.name;
  }
  // The file cut inside its scan data still decodes, the way libjpeg fills the rest.
  RecordingSink sink;
  EXPECT_EQ(decodeBytes("jpeg", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() * 3 / 4), sink), DecodeStatus::Ok);
}

using glimmark::Damage;

// The compat JPEG of the given kind ("baseline", "progressive") with the most bytes.
Bytes largestCompatJpeg(const std::string& kind) {
  Bytes largest;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg" || row.expected == "0" || row.note.find(kind) == std::string::npos) continue;
    Bytes jpeg = readFile(compatImage(row.path));
    if (jpeg.size() > largest.size()) largest = std::move(jpeg);
  }
  EXPECT_FALSE(largest.empty()) << "no compat " << kind << " JPEG";
  return largest;
}

// The offset of the first byte of the first scan's data.
size_t firstScanData(const Bytes& jpeg) {
  for (size_t at = 2; at + 4 <= jpeg.size();) {
    const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (jpeg[at + 1] == 0xDA) return at + 2 + length;
    at += 2 + length;
  }
  ADD_FAILURE() << "no scan";
  return jpeg.size();
}

// The hash of a file as a decode of every row and column gives it: the hash pHash took of it.
uint64_t hashOfEveryRow(const Bytes& jpeg) {
  const Picture whole = decodeWhole(jpeg);
  return hashOfPixels(whole.width, whole.height, whole.channels, whole.pixels);
}

TEST(JpegDecoder, AFileCutAnywhereBeforeItsEndIsReportedTruncatedWithTheHashOfItsRows) {
  for (const char* kind : {"baseline", "progressive"}) {
    const Bytes jpeg = largestCompatJpeg(kind);
    ASSERT_GT(jpeg.size(), 1000u);
    const glimmark::ImageHash whole = hashBytes(jpeg);
    ASSERT_EQ(whole.status, DecodeStatus::Ok) << kind;
    EXPECT_TRUE(whole.warnings.empty()) << kind << ": " << whole.warnings.list().front().message;
    const struct {
      const char* name;
      size_t size;
    } cuts[] = {
        {"half", jpeg.size() / 2},
        {"no EOI", jpeg.size() - 2},
        {"half its EOI", jpeg.size() - 1},
        {"the header alone", firstScanData(jpeg)},
        {"the header and a byte", firstScanData(jpeg) + 1},
    };
    for (const auto& cut : cuts) {
      const Bytes cutJpeg(jpeg.begin(), jpeg.begin() + cut.size);
      const glimmark::ImageHash hashed = hashBytes(cutJpeg);
      ASSERT_EQ(hashed.status, DecodeStatus::Ok) << kind << ", " << cut.name;
      EXPECT_EQ(hashed.warnings.worst(), Damage::Truncated) << kind << ", " << cut.name;
      EXPECT_EQ(hashed.hash, hashOfEveryRow(cutJpeg)) << kind << ", " << cut.name;
    }
  }
}

TEST(JpegDecoder, DamageIsReportedAtItsLevel) {
  const Bytes jpeg = makeJpeg(64, 48, {{2, 2}, {1, 1}, {1, 1}});
  ASSERT_EQ(Bytes(jpeg.begin() + 6, jpeg.begin() + 11), text(std::string("JFIF") + '\0'));
  Bytes newerJfif = jpeg;
  newerJfif[11] = 2;  // the JFIF major version
  Bytes strayBytes(jpeg.begin(), jpeg.end() - 2);
  strayBytes.insert(strayBytes.end(), {0x12, 0x34, 0x56, 0xFF, 0xD9});
  Bytes strayRestart = jpeg;  // a restart marker in a file that has none
  strayRestart[firstScanData(jpeg) + 20] = 0xFF;
  strayRestart[firstScanData(jpeg) + 21] = 0xD3;
  const struct {
    const char* name;
    Bytes bytes;
    Damage level;
  } cases[] = {
      {"whole", jpeg, Damage::None},
      {"an unknown JFIF version", newerJfif, Damage::Warning},
      {"bytes that are no marker before the EOI", strayBytes, Damage::Error},
      {"a restart marker inside the scan", strayRestart, Damage::Error},
  };
  for (const auto& c : cases) {
    const glimmark::ImageHash hashed = hashBytes(c.bytes);
    ASSERT_EQ(hashed.status, DecodeStatus::Ok) << c.name;
    EXPECT_EQ(hashed.warnings.worst(), c.level) << c.name;
    EXPECT_EQ(hashed.warnings.empty(), c.level == Damage::None) << c.name;
    for (const glimmark::DecodeWarning& w : hashed.warnings.list()) EXPECT_FALSE(w.message.empty()) << c.name;
  }
}

// A progressive gray JPEG whose tables give every block in one bit: a DC scan, then `scans`,
// each of a few bytes, (Ss, Se, Ah, Al) each. Past their data libjpeg reads zeros.
Bytes progressiveBomb(uint16_t width, uint16_t height, const std::vector<std::array<uint8_t, 4>>& scans) {
  const auto segment = [](uint8_t marker, const Bytes& payload) {
    Bytes out{0xFF, marker};
    putBe16(out, static_cast<uint32_t>(payload.size() + 2));
    return out + payload;
  };
  Bytes oneCode(16, 0);
  oneCode[0] = 1;  // a single code of one bit
  Bytes quant(65, 1);
  quant[0] = 0;
  Bytes frame{8};
  putBe16(frame, height);
  putBe16(frame, width);
  frame = frame + Bytes{1, 1, 0x11, 0};
  const Bytes tables = Bytes{0x00} + oneCode + Bytes{0x00, 0x10} + oneCode + Bytes{0x00};
  Bytes out = Bytes{0xFF, 0xD8} + segment(0xDB, quant) + segment(0xC2, frame) + segment(0xC4, tables);
  out = out + segment(0xDA, {1, 1, 0x00, 0, 0, 0x01}) + Bytes(4, 0);
  for (const auto& s : scans) {
    out = out + segment(0xDA, {1, 1, 0x00, s[0], s[1], static_cast<uint8_t>(s[2] << 4 | s[3])}) + Bytes(4, 0);
  }
  return out + Bytes{0xFF, 0xD9};
}

// The source's budget once the JPEG decoder has weighed the file's memory.
glimmark::Budget budgetOfJpeg(const Bytes& file) {
  glimmark::ImageSource source = glimmark::ImageSource::ofMemory(file.data(), file.size());
  glimmark::decoderNamed("jpeg")->memoryToDecode(source);
  return source.budget();
}

TEST(JpegDecoder, BytesAfterTheEndBuyNothing) {
  const Bytes jpeg = largestCompatJpeg("progressive");
  const Bytes padded = jpeg + Bytes(8 << 20, 0);
  const glimmark::Budget alone = budgetOfJpeg(jpeg), withPadding = budgetOfJpeg(padded);
  EXPECT_EQ(withPadding.memory, alone.memory);
  EXPECT_EQ(withPadding.work, alone.work);
  EXPECT_LT(alone.memory, glimmark::ImageSource::ofMemory(padded.data(), padded.size()).budget().memory);
  const glimmark::ImageHash hashed = hashBytes(padded);
  ASSERT_EQ(hashed.status, DecodeStatus::Ok);
  EXPECT_EQ(hashed.hash, hashBytes(jpeg).hash);
  // Without its EOI, the zeros that end the file buy nothing either.
  const Bytes noEnd(jpeg.begin(), jpeg.end() - 2);
  EXPECT_EQ(budgetOfJpeg(noEnd + Bytes(8 << 20, 0)).memory, budgetOfJpeg(noEnd).memory);

  // A hundred refinement scans over 16383 x 16383, whose coefficients alone take 537 MB: the
  // padding after its end buys none of them.
  std::vector<std::array<uint8_t, 4>> refinements{{1, 63, 0, 1}};
  refinements.resize(100, {1, 63, 1, 0});
  const Bytes bomb = progressiveBomb(16383, 16383, refinements);
  const Bytes bombWithoutEnd(bomb.begin(), bomb.end() - 2);
  for (const Bytes& file : {bomb, bomb + Bytes(8 << 20, 0), bombWithoutEnd + Bytes(8 << 20, 0)}) {
    EXPECT_EQ(hashBytes(file).status, DecodeStatus::OverBudget) << file.size() << " bytes";
  }
}

TEST(JpegDecoder, BytesOutsideScansAreCapped) {
  // No EOI, then zeros, which libjpeg reads looking for it: the hash of the picture until the
  // cap, then over budget, however many zeros follow.
  const Bytes jpeg = largestCompatJpeg("baseline");
  const Bytes noEnd(jpeg.begin(), jpeg.end() - 2);
  const uint64_t expected = hashBytes(jpeg).hash;
  const glimmark::ImageHash someZeros = hashBytes(noEnd + Bytes(1 << 20, 0));
  ASSERT_EQ(someZeros.status, DecodeStatus::Ok);
  EXPECT_EQ(someZeros.hash, expected);
  EXPECT_EQ(someZeros.warnings.worst(), Damage::Truncated);
  const Bytes manyZeros = noEnd + Bytes(glimmark::kJpegBytesOutsideScans + (1 << 20), 0);
  glimmark::ImageSource source = glimmark::ImageSource::ofMemory(manyZeros.data(), manyZeros.size());
  RecordingSink sink;
  EXPECT_EQ(glimmark::decodeImage(source, sink), DecodeStatus::OverBudget);
  EXPECT_LE(source.position(), jpeg.size() + glimmark::kJpegBytesOutsideScans);

  // The same before the first scan, after the first segment.
  const size_t firstSegmentEnd = 4 + (size_t{jpeg[4]} << 8 | jpeg[5]);
  const Bytes garbageFirst = Bytes(jpeg.begin(), jpeg.begin() + firstSegmentEnd) +
                             Bytes(glimmark::kJpegBytesOutsideScans, 0) +
                             Bytes(jpeg.begin() + firstSegmentEnd, jpeg.end());
  EXPECT_EQ(hashBytes(garbageFirst).status, DecodeStatus::OverBudget);
}

}  // namespace
}  // namespace glimmark_test
