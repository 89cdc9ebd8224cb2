// The one way decoders get at a file's bytes: a regular file opened once, or a buffer in
// memory, with its size, the bytes it really stores, the budget those buy (decode_limits.h), and
// reads that never go past that budget.
#ifndef GLIMMARK_ENGINE_IMAGE_SOURCE_H
#define GLIMMARK_ENGINE_IMAGE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode_status.h"
#include "decode_limits.h"

namespace glimmark {

class ImageSource {
 public:
  // Opens `path` for reading if, and only if, it is a regular file. The type is checked
  // before opening, so that a device, FIFO or socket is never opened at all, and again on
  // the descriptor. Never blocks. On failure status() says why and systemError() holds
  // the errno the system gave, if any.
  static ImageSource openFile(const char* path);

  // Bytes held by the caller, which must outlive the source. Nothing is copied.
  static ImageSource ofMemory(const uint8_t* data, size_t size);

  ImageSource(ImageSource&& other) noexcept;
  ImageSource& operator=(ImageSource&& other) noexcept;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;
  ~ImageSource();

  bool isOpen() const { return status_ == DecodeStatus::Ok; }
  // Ok once open; the reason otherwise. After a failed read, ReadError.
  DecodeStatus status() const { return status_; }
  int systemError() const { return systemError_; }

  uint64_t size() const { return size_; }
  // The bytes really stored: a sparse file's holes are left out.
  uint64_t bytesPresent() const { return bytesPresent_; }
  const Budget& budget() const { return budget_; }

  // What a format's real images need per byte, in place of the general allowances; the budget
  // is weighed again with them.
  void setAllowances(Allowance memory, Allowance work);
  // Allowances that a format's own do not replace: for measuring what a file needs.
  void holdAllowances(Allowance memory, Allowance work);
  // The image's own data end at `end`: what the file holds after it (bytes after a PNG's IEND,
  // a JPEG's EOI) buys nothing, and the budget shrinks to what the bytes before it, holes left
  // out, buy. A later call with a larger end changes nothing. `notImageData` bytes before the end
  // (metadata the format skips) buy nothing either.
  void limitBudgetToImage(uint64_t end, uint64_t notImageData = 0);
  // The bytes the budget is weighed on: those present, before the image's end once that is known.
  uint64_t budgetBytes() const { return budgetBytes_; }

  uint64_t position() const { return position_; }
  // Moves to `offset`, which may lie past the end (reads there give nothing).
  void seek(uint64_t offset);
  // Up to `count` bytes from the position on. Fewer only where the data end, where the
  // system fails the read, or where the read budget runs out.
  size_t read(void* out, size_t count);
  // Exactly `count` bytes at `offset`, or false.
  bool readAt(uint64_t offset, void* out, size_t count);

  // The bytes themselves when the source is a buffer; null for a file.
  const uint8_t* memory() const { return memory_; }

  // What the read budget still allows.
  uint64_t readsLeft() const { return budget_.reads > readSoFar_ ? budget_.reads - readSoFar_ : 0; }

  // What the reads have met so far: a request that went past the end of the data, and a
  // request refused because the read budget was spent.
  bool reachedEnd() const { return reachedEnd_; }
  bool overReadBudget() const { return overReadBudget_; }

 private:
  ImageSource() = default;
  void close();
  // Refills the buffer with up to `count` bytes of the file from `offset` on; false at the
  // end or on an error.
  bool fill(uint64_t offset, size_t count);

  DecodeStatus status_ = DecodeStatus::CannotOpen;
  int systemError_ = 0;
  int fd_ = -1;
  const uint8_t* memory_ = nullptr;
  uint64_t size_ = 0;
  uint64_t bytesPresent_ = 0;
  uint64_t allocated_ = 0;  // a file's blocks, in bytes
  uint64_t budgetBytes_ = 0;
  Allowance memoryAllowance_ = kMemoryAllowance;
  Allowance workAllowance_ = kWorkAllowance;
  bool allowancesHeld_ = false;
  Budget budget_{};
  uint64_t position_ = 0;
  uint64_t readSoFar_ = 0;
  bool reachedEnd_ = false;
  bool overReadBudget_ = false;

  // For a file: bytes [bufferStart_, bufferStart_ + bufferEnd_) of it.
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t bufferStart_ = 0;
  size_t bufferEnd_ = 0;
};

}  // namespace glimmark

#endif
