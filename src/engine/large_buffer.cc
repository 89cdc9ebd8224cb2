#include "large_buffer.h"

#include <sys/mman.h>

#include <atomic>
#include <new>
#include <utility>

namespace glimmark {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

struct Block {
  uint8_t* data = nullptr;
  size_t capacity = 0;
};

// A mapping of `capacity` bytes (a multiple of kHugePage) that starts on a huge-page boundary, so
// that the kernel can back all of it with huge pages.
Block mapBlock(size_t capacity) {
  const size_t mapped = capacity + kHugePage;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {};
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = roundUp(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const size_t after = start + mapped - (aligned + capacity);
  if (after > 0) ::munmap(reinterpret_cast<void*>(aligned + capacity), after);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);  // a hint; refused is fine
#endif
  return {reinterpret_cast<uint8_t*>(aligned), capacity};
}

void unmapBlock(const Block& block) {
  if (block.data != nullptr) ::munmap(block.data, block.capacity);
}

// What all threads keep, in bytes, and how much they may.
std::atomic<size_t> keptInAll{0};
std::atomic<size_t> keptBoundBytes{LargeBuffer::kKept};

// The block the thread keeps between requests, unmapped when the thread ends.
struct KeptBlock {
  Block block;
  ~KeptBlock() { drop(); }
  // The block, no longer counted as kept; an empty one when there is none.
  Block take() {
    keptInAll -= block.capacity;
    return std::exchange(block, Block{});
  }
  void drop() { unmapBlock(take()); }
  // Keeps `offered` instead of the block kept now if it is larger and all threads together stay
  // within the bound; returns to the system whichever of the two is not kept.
  void offer(const Block& offered) {
    const size_t bound = keptBoundBytes.load(std::memory_order_relaxed);
    size_t all = keptInAll.load();
    do {
      if (offered.capacity <= block.capacity || all - block.capacity + offered.capacity > bound) {
        unmapBlock(offered);
        return;
      }
    } while (!keptInAll.compare_exchange_weak(all, all - block.capacity + offered.capacity));
    unmapBlock(std::exchange(block, offered));
  }
};
thread_local KeptBlock kept;

}  // namespace

LargeBuffer::LargeBuffer(size_t bytes) {
  if (bytes < kSmallest) {
    data_ = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
    return;
  }
  if (bytes <= kept.block.capacity) {
    const Block block = kept.take();
    data_ = block.data;
    capacity_ = block.capacity;
    return;
  }
  kept.drop();
  if (bytes > SIZE_MAX - 2 * kHugePage) return;
  const Block block = mapBlock(roundUp(bytes, kHugePage));
  data_ = block.data;
  capacity_ = block.capacity;
}

void LargeBuffer::release() {
  if (data_ == nullptr) return;
  if (capacity_ == 0) {
    delete[] data_;
  } else {
    kept.offer(Block{data_, capacity_});
  }
  data_ = nullptr;
  capacity_ = 0;
}

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void LargeBuffer::setKeptBound(size_t bytes) { keptBoundBytes.store(bytes, std::memory_order_relaxed); }

size_t LargeBuffer::keptBound() { return keptBoundBytes.load(std::memory_order_relaxed); }

size_t LargeBuffer::keptByThisThread() { return kept.block.capacity; }

size_t LargeBuffer::keptByAllThreads() { return keptInAll.load(); }

}  // namespace glimmark
