// Large working memory that decodes reuse from one to the next: a PNG's inflated image, a
// progressive JPEG's coefficients.
//
// Such buffers take tens of megabytes for the length of one decode. Fresh from the system,
// each of their pages costs a fault and a cleared page when first written, which for a 35 MB
// image takes as long as inflating it; and mapping and unmapping them on every call stalls the
// process's other threads, the event loop's among them, on the kernel's locks and TLB
// flushes. The C library's allocator keeps large blocks or gives them back by thresholds that
// move with what the process freed before, so the cost of a hash came to depend on what the
// process had hashed earlier.
//
// So blocks given back are kept, for the whole process, and handed out again to a request
// they fit (the best fit; a block much larger than asked for is cut down to the request). What
// is kept counts against the process's memory limit (memory_budget.h): before a block is
// mapped afresh, kept blocks are returned to the system, the least recently used first, until
// what is kept and what the decodes in flight have reserved fit in the limit. A program may
// bound what is kept lower still (0: nothing is kept). Requests below kSmallest come from the
// ordinary allocator. Fresh blocks are mapped in huge pages where the system offers them,
// which cuts their faults 512-fold.
//
// What is kept is the process's only while the process holds one copy of the engine, which is
// why the add-ons share one engine library rather than each linking its own.
#ifndef GLIMMARK_ENGINE_LARGE_BUFFER_H
#define GLIMMARK_ENGINE_LARGE_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace glimmark {

class LargeBuffer {
 public:
  static constexpr size_t kSmallest = size_t{1} << 20;
  static constexpr size_t kUnbounded = SIZE_MAX;

  LargeBuffer() = default;
  // At least `bytes` of uninitialised memory, or an empty buffer when the system has none.
  explicit LargeBuffer(size_t bytes);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() const { return data_; }
  bool empty() const { return data_ == nullptr; }

  // A bound on what is kept below the memory limit's, set by a program (kUnbounded unless set);
  // blocks kept past it are returned at once.
  static void setKeptBound(size_t bytes);
  static size_t keptBound();
  // Returns kept blocks until what is kept fits the memory limit as it is now; for a limit
  // that was just lowered.
  static void fitKeptToLimit();

  // What is kept, in bytes, and how blocks were come by; for tests and figures.
  struct Counts {
    uint64_t mapped = 0;    // fresh from the system
    uint64_t reused = 0;    // kept blocks handed out again
    uint64_t returned = 0;  // blocks given back to the system
  };
  static size_t kept();
  static Counts counts();

 private:
  void release();

  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;  // of a mapped block; 0 for one from the ordinary allocator
};

}  // namespace glimmark

#endif
