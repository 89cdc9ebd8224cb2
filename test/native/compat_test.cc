// Every row of the compat table whose format the engine decodes, and every row that must
// fail, hashed and compared with the expected text.
#include <gtest/gtest.h>

#include <iostream>

#include "test_support.h"

namespace glimmark_test {
namespace {

// Rows of a format no decoder reads are checked only when they are expected to fail.
bool covered(const CompatRow& row) { return decodedFormat(row) || row.expected == "0"; }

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
