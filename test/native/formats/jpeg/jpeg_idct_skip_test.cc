// The IDCT skip against libjpeg's own decode, sample for sample: for every decodable compat
// JPEG, the columns the hash reads of the rows it reads come out the same whether the
// blocks nobody reads are transformed or not. Hash-level tests cannot show this: an error in
// chroma mostly cancels out in luma.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hash/dct_hash.h"
#include "formats/jpeg/jpeg_idct_skip.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

TEST(JpegIdctSkip, TheReadColumnsComeOutAsWithEveryBlockTransformed) {
  if (!glimmark::JpegIdctSkip::available()) GTEST_SKIP() << "this build transforms every block";
  size_t files = 0, samples = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg" || row.expected == "0") continue;
    const Bytes jpeg = readFile(compatImage(row.path));
    // The hash's own reads: a sampler sizes itself from the header.
    RecordingSink probe;
    ASSERT_EQ(decodeBytes("jpeg", jpeg, probe), DecodeStatus::Ok) << row.path;
    glimmark::BoxSampler sampler;
    ASSERT_TRUE(sampler.begin(probe.width, probe.height, probe.channels)) << row.path;
    std::set<uint32_t> rows;
    for (uint32_t y = sampler.nextWantedRow(0); y < probe.height; y = sampler.nextWantedRow(y + 1)) rows.insert(y);
    const std::vector<uint32_t> columns = sampler.columnsRead();
    ASSERT_FALSE(columns.empty()) << row.path;

    // A sink that names its columns gets the skip; one that reads every column does not.
    RecordingSink skipping(rows, columns), transformed(rows);
    ASSERT_EQ(decodeBytes("jpeg", jpeg, skipping), DecodeStatus::Ok) << row.path;
    ASSERT_EQ(decodeBytes("jpeg", jpeg, transformed), DecodeStatus::Ok) << row.path;
    for (const uint32_t y : rows) {
      const Bytes want = RecordingSink::columnsOf(transformed.rows[y], transformed.channels, columns);
      ASSERT_EQ(skipping.rows[y], want) << row.path << ": row " << y << " differs in the columns the hash reads";
      samples += want.size();
    }
    ++files;
  }
  std::cout << "IDCT skip checked on " << files << " JPEG files, " << samples << " samples\n";
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace glimmark_test
