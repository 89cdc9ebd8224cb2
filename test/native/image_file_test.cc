// Hashing a path or a buffer end to end: what is learned with the hash, why a path gives
// none, and the same answers from many threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "image_file.h"
#include "hash/phash.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

const CompatRow& firstDecodable(const char* format) {
  for (const CompatRow& row : compatTable()) {
    if (row.format == format && row.expected != "0") return row;
  }
  throw std::runtime_error(std::string("no decodable ") + format + " in the compat table");
}

TEST(ImageFile, AHashComesWithTheFormatAndSize) {
  const CompatRow& row = firstDecodable("jpeg");
  const glimmark::ImageHash result = glimmark::hashFile(compatImage(row.path).c_str());
  ASSERT_EQ(result.status, DecodeStatus::Ok);
  EXPECT_EQ(std::to_string(result.hash), row.expected);
  ASSERT_NE(result.format, nullptr);
  EXPECT_STREQ(result.format->name, "jpeg");
  EXPECT_GT(result.width, 0u);
  EXPECT_GT(result.height, 0u);
  EXPECT_EQ(result.systemError, 0);
}

TEST(ImageFile, UnreadablePathsSayWhyAndLeaveTheHashUntouched) {
  const std::string dir = scratchDir();
  const std::string fifo = dir + "/pipe.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  writeFile(dir + "/empty.png", {});
  writeFile(dir + "/text.jpg", text("hello\n"));
  const Bytes jpeg = readFile(compatImage(firstDecodable("jpeg").path));
  writeFile(dir + "/header-only.jpg", Bytes(jpeg.begin(), jpeg.begin() + 40));
  writeFile(dir + "/png-header-only.png", pngHeader(64, 64));

  const struct {
    std::string path;
    DecodeStatus status;
    int systemError;
  } cases[] = {
      {dir + "/missing.jpg", DecodeStatus::NotFound, ENOENT},
      {dir + "/empty.png/below", DecodeStatus::NotFound, ENOTDIR},
      {dir, DecodeStatus::NotRegularFile, EISDIR},
      {fifo, DecodeStatus::NotRegularFile, 0},
      {"/dev/null", DecodeStatus::NotRegularFile, 0},
      {dir + "/empty.png", DecodeStatus::NotAnImage, 0},
      {dir + "/text.jpg", DecodeStatus::NotAnImage, 0},
      {dir + "/header-only.jpg", DecodeStatus::Truncated, 0},
      {dir + "/png-header-only.png", DecodeStatus::Truncated, 0},
  };
  for (const auto& c : cases) {
    const glimmark::ImageHash result = glimmark::hashFile(c.path.c_str());
    EXPECT_EQ(result.status, c.status) << c.path;
    EXPECT_EQ(result.systemError, c.systemError) << c.path;
    ulong64 hash = 12345;
    EXPECT_EQ(ph_dct_imagehash(c.path.c_str(), hash), -1) << c.path;
    EXPECT_EQ(hash, 12345u) << c.path;
  }
  ulong64 hash = 12345;
  EXPECT_EQ(ph_dct_imagehash(nullptr, hash), -1);
  EXPECT_EQ(hash, 12345u);
  for (const char* name : {"/pipe.jpg", "/empty.png", "/text.jpg", "/header-only.jpg", "/png-header-only.png"}) {
    std::remove((dir + name).c_str());
  }
  rmdir(dir.c_str());
}

TEST(ImageFile, ManyThreadsGiveTheSameHashesAsOne) {
  std::vector<std::string> paths;
  for (const CompatRow& row : compatTable()) {
    if (row.expected != "0") paths.push_back(compatImage(row.path));
  }
  std::vector<std::string> expected;
  for (const std::string& p : paths) expected.push_back(hashText(p));
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the list from its own starting point, so different files overlap.
      for (size_t k = 0; k < paths.size(); ++k) results[t].push_back(hashText(paths[(k + t * 37) % paths.size()]));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) {
    for (size_t k = 0; k < paths.size(); ++k) {
      ASSERT_EQ(results[t][k], expected[(k + t * 37) % paths.size()]) << paths[(k + t * 37) % paths.size()];
    }
  }
}

// The eight hashes from one decode are the hashes the engine gives the picture mirrored and
// turned, pixel for pixel: for JPEG, libjpeg-turbo's plain decode transformed. Pictures past
// 2 MP are left out (past 0.3 MP under the sanitizers): each is copied eight times here, and
// nothing of the samplers depends on size beyond where the positions fall, which the smaller
// ones cover.
TEST(ImageFile, EveryOrientationsHashIsTheTransformedPicturesHash) {
  constexpr uint64_t kLargestPixels = kSanitized ? 300000 : 2000000;
  size_t files = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.expected == "0" || (row.format != "png" && row.format != "bmp" && row.format != "pnm" && row.format != "jpeg")) {
      continue;
    }
    const Bytes bytes = readFile(compatImage(row.path));
    const glimmark::ImageHash every = glimmark::hashMemory(bytes.data(), bytes.size(), glimmark::HashMode::EveryOrientation);
    ASSERT_EQ(every.status, DecodeStatus::Ok) << row.path;
    if (uint64_t{every.width} * every.height > kLargestPixels) continue;
    EXPECT_EQ(std::to_string(every.hash), row.expected) << row.path;
    const Picture picture = decodeWhole(bytes);
    for (const glimmark::Orientation o : glimmark::kOrientations) {
      const Picture shown = transformed(picture, o);
      EXPECT_EQ(every.hashes[static_cast<int>(o) - 1], hashOfPixels(shown.width, shown.height, shown.channels, shown.pixels))
          << row.path << " " << glimmark::orientationName(o);
    }
    ++files;
  }
  std::cout << "all eight orientations checked on " << files << " compat files\n";
  EXPECT_GT(files, kSanitized ? 350u : 450u);
}

}  // namespace
}  // namespace glimmark_test
