// One bound, for the whole process, on the whole-image memory that decodes hold at once.
//
// Each file's budget (decode_limits.h) bounds one decode; it does not bound eight of them on
// eight threads. So before it allocates, every decode of a format that holds the whole image
// (a multi-scan JPEG's coefficients, a PNG inflated whole, a WebP frame) reserves what the
// format's header says it will hold, and waits, in the order the decodes came, while the
// reservations of the others would pass the limit. A decode that alone needs more than the
// limit runs once nothing else is reserved; decodes that need little never wait.
#ifndef GLIMMARK_ENGINE_MEMORY_BUDGET_H
#define GLIMMARK_ENGINE_MEMORY_BUDGET_H

#include <cstdint>

namespace glimmark {

class MemoryReservation {
 public:
  static constexpr uint64_t kDefaultLimit = uint64_t{256} << 20;
  // Below this a decode counts as light: it neither waits nor counts.
  static constexpr uint64_t kLight = uint64_t{4} << 20;

  // Waits until `bytes` may be held, then holds them until destroyed.
  explicit MemoryReservation(uint64_t bytes);
  ~MemoryReservation();
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // The limit for the process (at least 1); waiting decodes are weighed again at once.
  static void setLimit(uint64_t bytes);
  static uint64_t limit();
  // What the decodes in flight hold, and how many decodes wait; for tests and figures.
  static uint64_t held();
  static uint64_t waiting();

 private:
  uint64_t bytes_;
};

}  // namespace glimmark

#endif
