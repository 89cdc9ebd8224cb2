// What a thread keeps of its large buffers: the last block given back, if it is no larger than
// the bound, handed out again to any request it covers; nothing for small or oversized requests,
// and nothing shared between threads.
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

TEST(LargeBuffer, AThreadReusesTheLastBlockItGaveBackWithinTheBound) {
  std::thread([] {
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

    const size_t bound = LargeBuffer::kKeptPerThread;
    { LargeBuffer huge(bound + 1); touch(huge, bound + 1); }
    EXPECT_GE(LargeBuffer::keptByThisThread(), 9 * kMb);
    EXPECT_LE(LargeBuffer::keptByThisThread(), bound) << "a block past the bound is not kept";
  }).join();
}

TEST(LargeBuffer, EachThreadKeepsItsOwn) {
  std::thread([] {
    { LargeBuffer buffer(4 * kMb); touch(buffer, 4 * kMb); }
    const size_t kept = LargeBuffer::keptByThisThread();
    ASSERT_GE(kept, 4 * kMb);
    std::thread([] {
      EXPECT_EQ(LargeBuffer::keptByThisThread(), 0u);
      { LargeBuffer buffer(6 * kMb); touch(buffer, 6 * kMb); }
      EXPECT_GE(LargeBuffer::keptByThisThread(), 6 * kMb);
    }).join();
    EXPECT_EQ(LargeBuffer::keptByThisThread(), kept);
  }).join();
}

}  // namespace
}  // namespace glimmark_test
