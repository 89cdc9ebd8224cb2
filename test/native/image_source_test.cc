// The one way into a file: which paths are opened at all, what a read gives at any offset
// and size, and what a sparse file's holes buy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "image_source.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::ImageSource;

TEST(ImageSource, OnlyRegularFilesAreOpenedAndAFailureKeepsItsErrno) {
  const std::string dir = scratchDir();
  writeFile(dir + "/file", text("0123456789"));
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  const struct {
    std::string path;
    DecodeStatus status;
    int error;
  } cases[] = {
      {dir + "/file", DecodeStatus::Ok, 0},
      {dir + "/link", DecodeStatus::Ok, 0},  // a link to a regular file is that file
      {dir + "/missing", DecodeStatus::NotFound, ENOENT},
      {dir + "/file/below", DecodeStatus::NotFound, ENOTDIR},
      {dir, DecodeStatus::NotRegularFile, EISDIR},
      {"/dev/null", DecodeStatus::NotRegularFile, 0},
      {"", DecodeStatus::NotFound, ENOENT},
      {std::string(5000, 'a'), DecodeStatus::CannotOpen, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    const ImageSource source = ImageSource::openFile(c.path.c_str());
    EXPECT_EQ(source.status(), c.status) << c.path.substr(0, 80);
    EXPECT_EQ(source.systemError(), c.error) << c.path.substr(0, 80);
    EXPECT_EQ(source.isOpen(), c.status == DecodeStatus::Ok);
  }
  EXPECT_EQ(ImageSource::openFile(nullptr).systemError(), EINVAL);
}

// Opening a FIFO for reading completes the open of a writer waiting on it, and opening a
// device can have effects of its own: the type must be known before anything is opened.
TEST(ImageSource, AFifoIsNeverOpened) {
  const std::string fifo = scratchDir() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> writerOpened{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // blocks until a reader opens the FIFO
    writerOpened = true;
    if (fd >= 0) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer wait
  EXPECT_EQ(ImageSource::openFile(fifo.c_str()).status(), DecodeStatus::NotRegularFile);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(writerOpened) << "the FIFO was opened for reading";
  const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // let the writer go
  writer.join();
  ::close(release);
}

TEST(ImageSource, ReadsAnySpanOfAFileOrABufferExactly) {
  // Spans across the read buffer's edges and larger than it, at random offsets.
  Bytes bytes(300 * 1024);
  std::mt19937 random(11);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  const std::string path = scratchDir() + "/bytes";
  writeFile(path, bytes);
  ImageSource file = ImageSource::openFile(path.c_str());
  ImageSource memory = ImageSource::ofMemory(bytes.data(), bytes.size());
  ASSERT_TRUE(file.isOpen());
  EXPECT_EQ(file.size(), bytes.size());
  EXPECT_EQ(file.bytesPresent(), bytes.size());
  EXPECT_EQ(file.memory(), nullptr);
  EXPECT_EQ(memory.memory(), bytes.data());
  for (ImageSource* source : {&file, &memory}) {
    for (int k = 0; k < 300; ++k) {
      const size_t offset = random() % bytes.size();
      const size_t count = k % 3 == 0 ? random() % (150 * 1024) : random() % 300;
      Bytes got(count);
      const bool whole = offset + count <= bytes.size();
      ASSERT_EQ(source->readAt(offset, got.data(), count), whole);
      const size_t n = whole ? count : bytes.size() - offset;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, bytes.begin() + offset)) << offset << " " << count;
      ASSERT_EQ(source->position(), offset + n);
    }
    EXPECT_TRUE(source->reachedEnd());
    EXPECT_FALSE(source->overReadBudget());
  }
}

// Offsets that headers give, up to the largest there is: nothing is read, the position does
// not wrap, and a read that follows finds the data end there.
TEST(ImageSource, ReadsAtOffsetsNearTheLargestGiveNothing) {
  Bytes bytes(64 * 1024, 7);
  const std::string path = scratchDir() + "/bytes";
  writeFile(path, bytes);
  ImageSource file = ImageSource::openFile(path.c_str());
  ImageSource memory = ImageSource::ofMemory(bytes.data(), bytes.size());
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  for (ImageSource* source : {&file, &memory}) {
    for (const uint64_t offset : {top, top - 1, top - 7, uint64_t{1} << 63, uint64_t{bytes.size()}}) {
      uint8_t out[16] = {};
      EXPECT_FALSE(source->readAt(offset, out, sizeof out)) << offset;
      EXPECT_EQ(source->position(), offset);
      source->seek(offset);
      EXPECT_EQ(source->read(out, sizeof out), 0u);
      EXPECT_EQ(source->position(), offset);
      EXPECT_TRUE(source->reachedEnd());
    }
    Bytes tail(4);
    EXPECT_TRUE(source->readAt(bytes.size() - 4, tail.data(), tail.size())) << "the reads after those still work";
  }
}

TEST(ImageSource, AHoleBuysNoBudgetAndReadingThroughItStops) {
  const std::string path = scratchDir() + "/sparse";
  writeFile(path, text("start"));
  const uint64_t size = uint64_t{4} << 30;
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (static_cast<uint64_t>(st.st_blocks) * 512 >= size) GTEST_SKIP() << "this filesystem keeps no holes";

  ImageSource source = ImageSource::openFile(path.c_str());
  ASSERT_TRUE(source.isOpen());
  EXPECT_EQ(source.size(), size);
  EXPECT_LT(source.bytesPresent(), uint64_t{1} << 20);
  EXPECT_EQ(source.budget().memory, glimmark::budgetFor(source.bytesPresent()).memory);
  EXPECT_LT(source.budget().memory, size);

  // Reading on through the hole stops where the read budget does.
  Bytes chunk(1 << 20);
  uint64_t total = 0;
  while (size_t got = source.read(chunk.data(), chunk.size())) total += got;
  EXPECT_TRUE(source.overReadBudget());
  EXPECT_FALSE(source.reachedEnd());
  EXPECT_EQ(total, source.budget().reads);
  EXPECT_LT(total, size);
}

}  // namespace
}  // namespace glimmark_test
