// The JPEG decoder: rows it skips leave the rows it reads exactly as a full decode gives
// them, and refusals say why.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "hash/dct_hash.h"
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

}  // namespace
}  // namespace glimmark_test
