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
// covers. What a thread keeps: one block of at most kKeptPerThread bytes, returned to the system
// when the thread ends or when a larger request replaces it. Larger blocks are returned as soon
// as they are given back, and requests below kSmallest come from the ordinary allocator. Fresh
// blocks are mapped in huge pages where the system offers them, which cuts their faults 512-fold.
#ifndef GLIMMARK_ENGINE_LARGE_BUFFER_H
#define GLIMMARK_ENGINE_LARGE_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace glimmark {

class LargeBuffer {
 public:
  static constexpr size_t kKeptPerThread = size_t{64} << 20;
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

  // What the calling thread keeps for its next request, in bytes; for the tests.
  static size_t keptByThisThread();

 private:
  void release();

  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;  // of a mapped block; 0 for one from the ordinary allocator
};

}  // namespace glimmark

#endif
