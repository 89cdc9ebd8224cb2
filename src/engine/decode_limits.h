// What an image may cost to decode, in one place: the pixel limit, checked arithmetic for
// sizes read from headers, and the budget of memory and work that a file buys with the
// bytes it really holds.
//
// Headers are untrusted: a few bytes can claim any size, and a small file can describe an
// image that takes gigabytes of buffers, or seconds of decoding, while adding nothing
// visible. Every decoder weighs what an image would take against one budget, before the
// buffers exist where it can and while decoding where it cannot, and the buffers of the
// libraries count as well as its own.
#ifndef GLIMMARK_ENGINE_DECODE_LIMITS_H
#define GLIMMARK_ENGINE_DECODE_LIMITS_H

#include <cstdint>
#include <limits>

namespace glimmark {

// 16383 x 16383, the default pixel limit of the most used Node.js image library.
constexpr uint64_t kMaxPixels = 268402689;

// Whether a header's size may be decoded at all.
constexpr bool sizeWithinLimits(uint64_t width, uint64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxPixels && height <= kMaxPixels / width;
}

// a * b when it is at most `limit`; false, leaving `product` alone, when it is not (or
// when it would overflow).
constexpr bool multiplyWithin(uint64_t a, uint64_t b, uint64_t limit, uint64_t& product) {
  if (a != 0 && b > limit / a) return false;
  if (a * b > limit) return false;
  product = a * b;
  return true;
}

constexpr bool checkedMultiply(uint64_t a, uint64_t b, uint64_t& product) {
  return multiplyWithin(a, b, std::numeric_limits<uint64_t>::max(), product);
}

// a * b, saturating instead of wrapping: a size past every budget stays past it.
constexpr uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return checkedMultiply(a, b, product) ? product : std::numeric_limits<uint64_t>::max();
}

// a + b, saturating instead of wrapping.
constexpr uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// What decoding one file may take. Each figure is a floor that every file gets, enough for
// the images people actually have, plus an allowance per byte the file really stores:
// real images bring at least a few bits of file a pixel, while a crafted one describes a
// huge image in a few bytes. Bytes of a sparse file's holes buy nothing.
struct Budget {
  // Bytes of buffers held at once, the libraries' own included. The floor covers a 24 MP
  // progressive JPEG's coefficients; 64 bytes per byte covers photos compressed well
  // below a bit a pixel.
  uint64_t memory;
  // Bytes of samples decoded, summed over the whole image: inflated PNG data, TIFF strips
  // and tiles as their codec gives them, GIF indices, and for progressive JPEG 64 for each
  // coefficient block a scan visits. Compression that no real image reaches (a zlib stream
  // that inflates a thousandfold, a hundred empty scans over a huge frame) runs out of it.
  uint64_t work;
  // Bytes read from the file. A dense file never meets it; a sparse one whose hole a
  // decoder would read through (looking for an end marker, say) does.
  uint64_t reads;
};

struct Allowance {
  uint64_t floor;
  uint64_t perByte;
};

constexpr Allowance kMemoryAllowance{uint64_t{128} << 20, 64};
constexpr Allowance kWorkAllowance{uint64_t{256} << 20, 64};
constexpr Allowance kReadAllowance{uint64_t{64} << 20, 4};

// The one rule: the floor plus so much per byte present.
constexpr uint64_t allowed(Allowance allowance, uint64_t bytesPresent) {
  uint64_t extra = 0;
  if (!checkedMultiply(bytesPresent, allowance.perByte, extra)) return std::numeric_limits<uint64_t>::max();
  return saturatingAdd(allowance.floor, extra);
}

constexpr Budget budgetFor(uint64_t bytesPresent) {
  return {allowed(kMemoryAllowance, bytesPresent), allowed(kWorkAllowance, bytesPresent),
          allowed(kReadAllowance, bytesPresent)};
}

}  // namespace glimmark

#endif
