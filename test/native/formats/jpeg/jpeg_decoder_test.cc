// The JPEG decoder: rows it skips leave the rows it reads exactly as a full decode gives
// them, and refusals say why.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hash/dct_hash.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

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

TEST(JpegDecoder, SkippedRowsLeaveTheReadRowsAsAFullDecodeGivesThem) {
  size_t files = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg" || row.expected == "0") continue;
    const Bytes jpeg = readFile(compatImage(row.path));
    const HashReads reads = hashReadsOf(jpeg);
    ASSERT_FALSE(reads.rows.empty()) << row.path;
    RecordingSink skipping(reads.rows), full;
    ASSERT_EQ(decodeBytes("jpeg", jpeg, skipping), DecodeStatus::Ok) << row.path;
    ASSERT_EQ(decodeBytes("jpeg", jpeg, full), DecodeStatus::Ok) << row.path;
    ASSERT_EQ(skipping.rows.size(), reads.rows.size()) << row.path;
    for (const auto& [y, samples] : skipping.rows) ASSERT_EQ(samples, full.rows[y]) << row.path << " row " << y;
    ++files;
  }
  std::cout << "skipped rows checked on " << files << " JPEG files\n";
  EXPECT_GT(files, 100u);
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
