#include "large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "memory_budget.h"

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

void unmapAll(const std::vector<Block>& blocks) {
  for (const Block& block : blocks) ::munmap(block.data, block.capacity);
}

// A kept block serves a request if it is at most this much larger; a larger one is cut down.
bool fits(size_t capacity, size_t wanted) { return capacity >= wanted && capacity - wanted <= wanted / 4 + kHugePage; }

struct Kept {
  std::mutex mutex;
  std::vector<Block> blocks;  // the least recently given back first
  size_t bytes = 0;
  size_t bound = LargeBuffer::kUnbounded;
  LargeBuffer::Counts counts;

  // Moves blocks, the oldest first, into `out` until what is kept is at most `most`. With the
  // lock held; the caller unmaps them after letting go of it.
  void shrinkTo(size_t most, std::vector<Block>& out) {
    size_t i = 0;
    while (bytes > most && i < blocks.size()) {
      bytes -= blocks[i].capacity;
      out.push_back(blocks[i++]);
    }
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(i));
    counts.returned += i;
  }

  // What may be kept beside the memory that decodes in flight have reserved.
  size_t room() const {
    const uint64_t limit = MemoryReservation::limit();
    const uint64_t held = MemoryReservation::held();
    const uint64_t free = held < limit ? limit - held : 0;
    return static_cast<size_t>(std::min<uint64_t>(free, bound));
  }
};

Kept& keptBlocks() {
  static Kept* state = new Kept;  // never destroyed: pool threads may outlive static destructors
  return *state;
}

// A block of at least `wanted` bytes (a multiple of kHugePage): a kept one that fits, else one
// mapped afresh once what is kept has made room for it.
Block takeBlock(size_t wanted) {
  Kept& k = keptBlocks();
  std::vector<Block> unmapped;
  Block block;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    auto best = k.blocks.end();
    for (auto it = k.blocks.begin(); it != k.blocks.end(); ++it) {
      if (it->capacity >= wanted && (best == k.blocks.end() || it->capacity < best->capacity)) best = it;
    }
    if (best != k.blocks.end()) {
      block = *best;
      k.blocks.erase(best);
      k.bytes -= block.capacity;
      ++k.counts.reused;
      if (!fits(block.capacity, wanted)) {
        unmapped.push_back({block.data + wanted, block.capacity - wanted});
        block.capacity = wanted;
      }
    } else {
      // The reservation of the decode that asks covers the new block; what is kept gives way
      // so that both stay within the limit.
      k.shrinkTo(k.room(), unmapped);
      ++k.counts.mapped;
    }
  }
  unmapAll(unmapped);
  return block.data != nullptr ? block : mapBlock(wanted);
}

void giveBack(const Block& block) {
  Kept& k = keptBlocks();
  std::vector<Block> unmapped;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    // Keeping the block leaves what is resident as it is; only the bound set can refuse it.
    const size_t most = std::min<size_t>(k.bound, static_cast<size_t>(std::min<uint64_t>(MemoryReservation::limit(), SIZE_MAX)));
    if (block.capacity <= most) {
      k.blocks.push_back(block);
      k.bytes += block.capacity;
      k.shrinkTo(most, unmapped);
    } else {
      unmapped.push_back(block);
      ++k.counts.returned;
    }
  }
  unmapAll(unmapped);
}

}  // namespace

LargeBuffer::LargeBuffer(size_t bytes) {
  if (bytes < kSmallest) {
    data_ = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
    return;
  }
  if (bytes > SIZE_MAX - 2 * kHugePage) return;
  const Block block = takeBlock(roundUp(bytes, kHugePage));
  data_ = block.data;
  capacity_ = block.capacity;
}

void LargeBuffer::release() {
  if (data_ == nullptr) return;
  if (capacity_ == 0) {
    delete[] data_;
  } else {
    giveBack(Block{data_, capacity_});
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

void LargeBuffer::setKeptBound(size_t bytes) {
  Kept& k = keptBlocks();
  std::vector<Block> unmapped;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.bound = bytes;
    k.shrinkTo(bytes, unmapped);
  }
  unmapAll(unmapped);
}

size_t LargeBuffer::keptBound() {
  Kept& k = keptBlocks();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bound;
}

void LargeBuffer::fitKeptToLimit() {
  Kept& k = keptBlocks();
  std::vector<Block> unmapped;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.shrinkTo(k.room(), unmapped);
  }
  unmapAll(unmapped);
}

size_t LargeBuffer::kept() {
  Kept& k = keptBlocks();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bytes;
}

LargeBuffer::Counts LargeBuffer::counts() {
  Kept& k = keptBlocks();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.counts;
}

}  // namespace glimmark
