// Shared helpers of the engine tests: the compat table and small file utilities.
#ifndef GLIMMARK_TEST_SUPPORT_H
#define GLIMMARK_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace glimmark_test {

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

// The hash text the add-on gives for a path: decimal, "0" when it cannot be read.
std::string hashText(const std::string& path);

std::vector<uint8_t> readFile(const std::string& path);
// A fresh, empty directory for one test's files; removed by the caller if it wants.
std::string scratchDir();
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace glimmark_test

#endif
