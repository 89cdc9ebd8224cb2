// The process's bound on whole-image memory: decodes that together would pass it wait, in the
// order they came, and go as others finish; light ones and one that alone needs more never wait
// for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "memory_budget.h"

namespace glimmark_test {
namespace {

using glimmark::MemoryReservation;

constexpr uint64_t kMb = uint64_t{1} << 20;

// Waits until `n` reservations wait, for five seconds at most.
bool waitersReach(uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (MemoryReservation::waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class MemoryBudgetTest : public ::testing::Test {
 protected:
  void TearDown() override { MemoryReservation::setLimit(MemoryReservation::kDefaultLimit); }
};

TEST_F(MemoryBudgetTest, ReservationsThatWouldPassTheLimitWaitInTurn) {
  MemoryReservation::setLimit(16 * kMb);
  std::vector<int> order;
  auto first = std::make_unique<MemoryReservation>(10 * kMb);
  EXPECT_EQ(MemoryReservation::held(), 10 * kMb);

  // The large one comes first and waits; the small heavy one after it waits behind it although it
  // would fit, so that the large one is not passed over for ever.
  std::thread large([&] {
    const MemoryReservation r(12 * kMb);
    order.push_back(12);
  });
  ASSERT_TRUE(waitersReach(1));
  std::thread small([&] {
    const MemoryReservation r(5 * kMb);
    order.push_back(5);
  });
  ASSERT_TRUE(waitersReach(2));
  {
    // Light decodes neither wait nor count.
    const MemoryReservation light(MemoryReservation::kLight - 1);
    EXPECT_EQ(MemoryReservation::held(), 10 * kMb);
  }
  first.reset();
  large.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{12, 5}));
  EXPECT_EQ(MemoryReservation::held(), 0u);
  EXPECT_EQ(MemoryReservation::waiting(), 0u);
}

TEST_F(MemoryBudgetTest, OneThatAloneNeedsMoreRunsAloneAndARaisedLimitWakesWaiters) {
  MemoryReservation::setLimit(8 * kMb);
  {
    const MemoryReservation huge(64 * kMb);  // nothing else held: it goes
    EXPECT_EQ(MemoryReservation::held(), 64 * kMb);
  }
  auto held = std::make_unique<MemoryReservation>(6 * kMb);
  std::thread waiter([] { const MemoryReservation r(6 * kMb); });
  ASSERT_TRUE(waitersReach(1));
  MemoryReservation::setLimit(12 * kMb);
  waiter.join();
  held.reset();
  EXPECT_EQ(MemoryReservation::held(), 0u);
}

}  // namespace
}  // namespace glimmark_test
