#include "memory_budget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace glimmark {

namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t limit = MemoryReservation::kDefaultLimit;
  uint64_t held = 0;
  // Heavy decodes take a ticket and go in ticket order, so that a large one is not passed
  // over forever by smaller ones that keep fitting.
  uint64_t nextTicket = 0;
  uint64_t serving = 0;
};

Shared& shared() {
  static Shared* state = new Shared;  // never destroyed: pool threads may outlive static destructors
  return *state;
}

}  // namespace

MemoryReservation::MemoryReservation(uint64_t bytes) : bytes_(bytes < kLight ? 0 : bytes) {
  if (bytes_ == 0) return;
  Shared& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  const uint64_t ticket = s.nextTicket++;
  s.changed.wait(lock, [&] { return ticket == s.serving && (s.held == 0 || s.held + bytes_ <= s.limit); });
  s.held += bytes_;
  ++s.serving;
  lock.unlock();
  s.changed.notify_all();
}

MemoryReservation::~MemoryReservation() {
  if (bytes_ == 0) return;
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.held -= bytes_;
  }
  s.changed.notify_all();
}

void MemoryReservation::setLimit(uint64_t bytes) {
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.limit = std::max<uint64_t>(bytes, 1);
  }
  s.changed.notify_all();
}

uint64_t MemoryReservation::limit() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.limit;
}

uint64_t MemoryReservation::held() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.held;
}

uint64_t MemoryReservation::waiting() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.nextTicket - s.serving;
}

}  // namespace glimmark
