// What the threads keep of their large buffers: each the last block it gave back, handed out
// again to any request it covers, within one bound for all threads together; nothing for small
// requests, and a thread's block given up as soon as a request is larger than it.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "large_buffer.h"

namespace glimmark_test {
namespace {

using glimmark::LargeBuffer;

constexpr size_t kMb = size_t{1} << 20;

// Writes the first and last byte, so that a buffer shorter than asked for shows under ASan.
void touch(const LargeBuffer& buffer, size_t bytes) {
  ASSERT_FALSE(buffer.empty());
  buffer.data()[0] = 1;
  buffer.data()[bytes - 1] = 2;
}

// Runs `body` on a thread of its own, which starts with nothing kept.
template <class Body>
void onNewThread(Body body) {
  std::thread(body).join();
}

TEST(LargeBuffer, AThreadReusesTheLastBlockItGaveBack) {
  onNewThread([] {
    EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u);
    { LargeBuffer small(LargeBuffer::kSmallest - 1); touch(small, LargeBuffer::kSmallest - 1); }
    EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u) << "a small buffer is the ordinary allocator's";

    uint8_t* first = nullptr;
    {
      LargeBuffer buffer(5 * kMb);
      touch(buffer, 5 * kMb);
      first = buffer.data();
      EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u) << "nothing is kept while the block is in use";
    }
    const size_t kept = LargeBuffer::keptByThisThread();
    EXPECT_GE(kept, 5 * kMb);
    {
      LargeBuffer again(3 * kMb);
      EXPECT_EQ(again.data(), first) << "a request the kept block covers gets it";
      // A second buffer while the first is out is a block of its own.
      LargeBuffer other(2 * kMb);
      touch(other, 2 * kMb);
      EXPECT_NE(other.data(), first);
    }
    EXPECT_EQ(LargeBuffer::keptByThisThread(), kept) << "the larger of two blocks given back is kept";

    { LargeBuffer larger(9 * kMb); touch(larger, 9 * kMb); }
    EXPECT_GE(LargeBuffer::keptByThisThread(), 9 * kMb) << "a larger request replaces the kept block";

    {
      LargeBuffer huge(LargeBuffer::kKept + 1);
      touch(huge, LargeBuffer::kKept + 1);
      EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u) << "the kept block is given up for a larger request";
    }
    EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u) << "a block past the bound is not kept";
  });
}

TEST(LargeBuffer, AllThreadsTogetherKeepNoMoreThanTheBound) {
  const size_t before = LargeBuffer::keptByAllThreads();
  onNewThread([&] {
    const size_t most = LargeBuffer::kKept - before;  // what the other threads of the tests leave
    { LargeBuffer buffer(most / 2 + 2 * kMb); touch(buffer, most / 2 + 2 * kMb); }
    const size_t kept = LargeBuffer::keptByThisThread();
    ASSERT_GT(kept, most / 2);
    EXPECT_EQ(LargeBuffer::keptByAllThreads(), before + kept);
    onNewThread([&] {
      { LargeBuffer buffer(kept); touch(buffer, kept); }
      EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u) << "keeping it would take all threads past the bound";
      { LargeBuffer buffer(2 * kMb); touch(buffer, 2 * kMb); }
      EXPECT_GT(LargeBuffer::keptByThisThread(), 0u) << "a block within the bound is kept";
    });
    EXPECT_EQ(LargeBuffer::keptByThisThread(), kept);
  });
  EXPECT_EQ(LargeBuffer::keptByAllThreads(), before) << "a thread's block is returned when the thread ends";
}

TEST(LargeBuffer, ABoundSetByTheProgramHolds) {
  onNewThread([] {
    LargeBuffer::setKeptBound(0);
    { LargeBuffer buffer(4 * kMb); touch(buffer, 4 * kMb); }
    EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u) << "with a bound of 0 nothing is kept";
    LargeBuffer::setKeptBound(8 * kMb);
    { LargeBuffer buffer(10 * kMb); touch(buffer, 10 * kMb); }
    EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u) << "a block past the bound set is not kept";
    { LargeBuffer buffer(4 * kMb); touch(buffer, 4 * kMb); }
    EXPECT_GE(LargeBuffer::keptByThisThread(), 4 * kMb);
    LargeBuffer::setKeptBound(LargeBuffer::kKept);
  });
  EXPECT_EQ(LargeBuffer::keptBound(), LargeBuffer::kKept);
}

}  // namespace
}  // namespace glimmark_test
