// Large working memory that a thread reuses from one decode to the next: a PNG's inflated image,
// a progressive JPEG's coefficients.
//
// Such buffers take tens of megabytes for the length of one decode. Fresh from the system,
// each of their pages costs a fault and a cleared page when first written, which for a 35 MB
// image takes as long as inflating it. The C library's allocator keeps large blocks for reuse
// or gives them back by thresholds that move with the sizes the process freed before, so the
// cost of a hash came to depend on what the process had hashed earlier.
//
// So each thread keeps the last such block it used, and hands it out again for any request it
// covers. What is kept: at most one block a thread, and at most kKept bytes in all threads
// together (or a bound the program sets), so that a pool of threads that each hashed a large
// image holds no more than one thread would. A block that would go past that bound is returned
// to the system when it is given back; a request that the thread's block cannot serve returns
// that block first; and a thread's block is returned when the thread ends. Requests below
// kSmallest come from the ordinary allocator. Fresh blocks are mapped in huge pages where the
// system offers them, which cuts their faults 512-fold.
//
// The count and the bound are the process's only while the process holds one copy of the
// engine, which is why the add-ons share one engine library rather than each linking its own.
#ifndef GLIMMARK_ENGINE_LARGE_BUFFER_H
#define GLIMMARK_ENGINE_LARGE_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace glimmark {

class LargeBuffer {
 public:
  static constexpr size_t kKept = size_t{64} << 20;
  static constexpr size_t kSmallest = size_t{1} << 20;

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

  // The bound on what all threads keep together: kKept, unless a program that owns its process
  // and shares memory out among its decodes itself sets another (0: nothing is kept). A block
  // kept already stays until its thread next asks for one.
  static void setKeptBound(size_t bytes);
  static size_t keptBound();

  // What the calling thread keeps for its next request, and what all threads keep, in bytes;
  // for the tests.
  static size_t keptByThisThread();
  static size_t keptByAllThreads();

 private:
  void release();

  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;  // of a mapped block; 0 for one from the ordinary allocator
};

}  // namespace glimmark

#endif
