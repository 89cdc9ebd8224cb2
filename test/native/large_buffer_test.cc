// What the process keeps of its large buffers: blocks given back, handed out again to a request
// they fit, within the memory limit beside what decodes in flight reserve and within the bound a
// program sets; nothing for small requests.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "large_buffer.h"
#include "memory_budget.h"

namespace glimmark_test {
namespace {

using glimmark::LargeBuffer;
using glimmark::MemoryReservation;

constexpr size_t kMb = size_t{1} << 20;

// Writes the first and last byte, so that a buffer shorter than asked for shows under ASan.
void touch(const LargeBuffer& buffer, size_t bytes) {
  ASSERT_FALSE(buffer.empty());
  buffer.data()[0] = 1;
  buffer.data()[bytes - 1] = 2;
}

// Each case starts with nothing kept, and leaves the bound and the limit as it found them.
class LargeBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LargeBuffer::setKeptBound(0);
    LargeBuffer::setKeptBound(LargeBuffer::kUnbounded);
  }
  void TearDown() override {
    LargeBuffer::setKeptBound(LargeBuffer::kUnbounded);
    MemoryReservation::setLimit(MemoryReservation::kDefaultLimit);
  }
};

TEST_F(LargeBufferTest, ABlockGivenBackIsHandedOutAgainToARequestItFits) {
  { LargeBuffer small(LargeBuffer::kSmallest - 1); touch(small, LargeBuffer::kSmallest - 1); }
  EXPECT_EQ(LargeBuffer::kept(), 0u) << "a small buffer is the ordinary allocator's";

  uint8_t* first = nullptr;
  {
    LargeBuffer buffer(10 * kMb);
    touch(buffer, 10 * kMb);
    first = buffer.data();
    EXPECT_EQ(LargeBuffer::kept(), 0u) << "nothing is kept while the block is in use";
  }
  EXPECT_EQ(LargeBuffer::kept(), 10 * kMb);
  const LargeBuffer::Counts before = LargeBuffer::counts();
  {
    // On another thread: what is kept is the process's.
    uint8_t* again = nullptr;
    std::thread([&] { LargeBuffer buffer(9 * kMb); again = buffer.data(); touch(buffer, 9 * kMb); }).join();
    EXPECT_EQ(again, first) << "a request the kept block fits gets it";
    EXPECT_EQ(LargeBuffer::counts().reused, before.reused + 1);
  }
  {
    LargeBuffer one(10 * kMb);
    LargeBuffer two(4 * kMb);  // a block of its own while the first is out
    touch(one, 10 * kMb);
    touch(two, 4 * kMb);
    EXPECT_EQ(one.data(), first);
    EXPECT_NE(two.data(), first);
  }
  EXPECT_EQ(LargeBuffer::kept(), 14 * kMb) << "both blocks are kept";
  {
    LargeBuffer buffer(4 * kMb);
    EXPECT_NE(buffer.data(), first) << "the best fit is handed out";
  }
  {
    // A block much larger than the request is cut down to it; the rest goes back to the system.
    LargeBuffer buffer(2 * kMb);
    touch(buffer, 2 * kMb);
    LargeBuffer other(2 * kMb);
    EXPECT_EQ(other.data(), first) << "the one left over is cut down";
    EXPECT_EQ(LargeBuffer::kept(), 0u);
  }
  EXPECT_EQ(LargeBuffer::kept(), 6 * kMb);
}

TEST_F(LargeBufferTest, WhatIsKeptGivesWayToReservationsWithinTheLimit) {
  MemoryReservation::setLimit(64 * kMb);
  { LargeBuffer a(20 * kMb); LargeBuffer b(20 * kMb); LargeBuffer c(20 * kMb); touch(a, 20 * kMb); }
  EXPECT_EQ(LargeBuffer::kept(), 60 * kMb) << "within the limit while nothing is reserved";
  {
    MemoryReservation reservation(30 * kMb);
    LargeBuffer taken(20 * kMb);  // a kept block: nothing given up
    EXPECT_EQ(LargeBuffer::kept(), 40 * kMb);
    const LargeBuffer::Counts before = LargeBuffer::counts();
    LargeBuffer fresh(30 * kMb);  // mapped afresh: what is kept makes room beside the 30 MB reserved
    touch(fresh, 30 * kMb);
    EXPECT_EQ(LargeBuffer::counts().mapped, before.mapped + 1);
    EXPECT_LE(LargeBuffer::kept(), 64 * kMb - 30 * kMb);
    EXPECT_EQ(LargeBuffer::kept(), 20 * kMb);
  }
  EXPECT_LE(LargeBuffer::kept(), 64 * kMb) << "blocks given back never take what is kept past the limit";
  MemoryReservation::setLimit(16 * kMb);
  LargeBuffer::fitKeptToLimit();
  EXPECT_EQ(LargeBuffer::kept(), 0u) << "a lowered limit returns what no longer fits";
  { LargeBuffer buffer(20 * kMb); touch(buffer, 20 * kMb); }
  EXPECT_EQ(LargeBuffer::kept(), 0u) << "a block larger than the limit is not kept";
}

TEST_F(LargeBufferTest, ABoundSetByTheProgramHolds) {
  LargeBuffer::setKeptBound(0);
  { LargeBuffer buffer(4 * kMb); touch(buffer, 4 * kMb); }
  EXPECT_EQ(LargeBuffer::kept(), 0u) << "with a bound of 0 nothing is kept";
  LargeBuffer::setKeptBound(8 * kMb);
  { LargeBuffer buffer(10 * kMb); touch(buffer, 10 * kMb); }
  EXPECT_EQ(LargeBuffer::kept(), 0u) << "a block past the bound set is not kept";
  { LargeBuffer a(4 * kMb); LargeBuffer b(4 * kMb); LargeBuffer c(4 * kMb); touch(c, 4 * kMb); }
  EXPECT_EQ(LargeBuffer::kept(), 8 * kMb) << "the oldest give way to stay within the bound";
  LargeBuffer::setKeptBound(4 * kMb);
  EXPECT_EQ(LargeBuffer::kept(), 4 * kMb) << "a lower bound returns blocks at once";
}

}  // namespace
}  // namespace glimmark_test
