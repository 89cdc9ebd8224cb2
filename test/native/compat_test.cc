// Every row of the compat table whose format the engine decodes, and every row that must
// fail, hashed and compared with the expected text.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "test_support.h"

namespace glimmark_test {
namespace {

// The formats the engine decodes; rows of any other format are checked only when they
// are expected to fail.
const std::set<std::string> kDecodedFormats = {
    "jpeg",
    "png",
    "gif",
    "tiff",
    "webp",
    "bmp",
    "pnm",
};

bool covered(const CompatRow& row) { return kDecodedFormats.count(row.format) > 0 || row.expected == "0"; }

TEST(CompatTable, EveryCoveredRowMatches) {
  size_t checked = 0, matched = 0;
  for (const CompatRow& row : compatTable()) {
    if (!covered(row)) continue;
    ++checked;
    const std::string got = hashText(compatImage(row.path));
    if (got == row.expected) {
      ++matched;
    } else {
      ADD_FAILURE() << row.path << " [" << row.cls << ", " << row.format << "]: expected " << row.expected
                    << ", got " << got << " (" << row.note << ")";
    }
  }
  std::cout << "compat table: " << matched << " of " << checked << " covered rows matched ("
            << compatTable().size() << " rows in all)\n";
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace glimmark_test
