#include "png_unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define GLIMMARK_UNFILTER_SSE2 1
#endif

// The vector helpers are small and run once a pixel: they are inlined whatever the build's
// optimisation level, since a call between them costs more than their work.
#define GLIMMARK_UNFILTER_INLINE inline __attribute__((always_inline))

namespace glimmark {

namespace {

unsigned paethPredictor(unsigned a, unsigned b, unsigned c) {
  const int pa = std::abs(static_cast<int>(b) - static_cast<int>(c));
  const int pb = std::abs(static_cast<int>(a) - static_cast<int>(c));
  const int pc = std::abs(static_cast<int>(a + b) - 2 * static_cast<int>(c));
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The byte loops, for 1 and 2 bytes a pixel and for the row above an image. With no row above,
// Up adds nothing and Paeth always predicts the left byte, which is Sub.
void subBytes(uint8_t* row, size_t size, unsigned bpp) {
  for (size_t i = bpp; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
}

void upBytes(uint8_t* row, const uint8_t* prior, size_t from, size_t size) {
  for (size_t i = from; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
}

void averageBytes(uint8_t* row, const uint8_t* prior, size_t size, unsigned bpp) {
  if (prior == nullptr) {
    for (size_t i = bpp; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
    return;
  }
  for (size_t i = 0; i < bpp && i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + (prior[i] >> 1));
  for (size_t i = bpp; i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
}

void paethBytes(uint8_t* row, const uint8_t* prior, size_t size, unsigned bpp) {
  // In the first pixel a and c are zero, and the predictor is the byte above.
  for (size_t i = 0; i < bpp && i < size; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
  for (size_t i = bpp; i < size; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + paethPredictor(row[i - bpp], prior[i], prior[i - bpp]));
  }
}

#ifdef GLIMMARK_UNFILTER_SSE2

GLIMMARK_UNFILTER_INLINE __m128i select(__m128i mask, __m128i ifSet, __m128i ifClear) {
  return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

GLIMMARK_UNFILTER_INLINE __m128i absolute16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth in 16-bit lanes, where the distances cannot overflow: the unfiltered values of
// `filtered` given a, b and c. The three candidates are added to the filtered bytes before the
// choice, so that only the choice waits for the pixel to the left.
GLIMMARK_UNFILTER_INLINE __m128i paeth16(__m128i filtered, __m128i left, __m128i above, __m128i aboveLeft) {
  const __m128i low = _mm_set1_epi16(0xFF);
  // p = a + b - c; pa = |p - a| = |b - c|, pb = |p - b| = |a - c|, pc = |p - c|.
  const __m128i bc = _mm_sub_epi16(above, aboveLeft);
  const __m128i ac = _mm_sub_epi16(left, aboveLeft);
  const __m128i pa = absolute16(bc);
  const __m128i pb = absolute16(ac);
  const __m128i pc = absolute16(_mm_add_epi16(ac, bc));
  const __m128i withLeft = _mm_and_si128(_mm_add_epi16(filtered, left), low);
  const __m128i withAbove = _mm_and_si128(_mm_add_epi16(filtered, above), low);
  const __m128i withAboveLeft = _mm_and_si128(_mm_add_epi16(filtered, aboveLeft), low);
  // a when pa is the smallest, else b when pb <= pc, else c.
  const __m128i notLeft = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
  return select(notLeft, select(_mm_cmpgt_epi16(pb, pc), withAboveLeft, withAbove), withLeft);
}

struct PaethStep {
  __m128i left = _mm_setzero_si128();       // a
  __m128i aboveLeft = _mm_setzero_si128();  // c: the previous pixel's b
  GLIMMARK_UNFILTER_INLINE __m128i operator()(__m128i filtered, __m128i above8) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i above = _mm_unpacklo_epi8(above8, zero);
    left = paeth16(_mm_unpacklo_epi8(filtered, zero), left, above, aboveLeft);
    aboveLeft = above;
    return _mm_packus_epi16(left, left);
  }
};

// Two Paeth rows of 3- or 4-byte pixels at once, in the two halves of each vector. A single
// row keeps the processor waiting on the chain from each pixel to the next; the lower row's
// chain is independent of it as long as the lower row runs one pixel behind, so that the
// pixel above each of its pixels is the one the upper row has just finished.
template <unsigned kPixel>
GLIMMARK_UNFILTER_INLINE __m128i loadPixelOf(const uint8_t* row, size_t x, size_t width) {
  int32_t v = 0;
  // Four bytes, except for the last 3-byte pixel, which they would read past.
  if (kPixel == 3 && x + 1 == width) {
    std::memcpy(&v, row + x * kPixel, 3);
  } else {
    std::memcpy(&v, row + x * kPixel, 4);
  }
  return _mm_cvtsi32_si128(v);
}

template <unsigned kPixel>
GLIMMARK_UNFILTER_INLINE void storePixelOf(uint8_t* row, size_t x, __m128i v) {
  const int32_t bytes = _mm_cvtsi128_si32(v);
  std::memcpy(row + x * kPixel, &bytes, kPixel);
}

template <unsigned kPixel>
void paethPair(uint8_t* upper, uint8_t* lower, const uint8_t* prior, size_t size) {
  const size_t width = size / kPixel;
  if (width == 0) return;
  const __m128i zero = _mm_setzero_si128();
  __m128i left = zero, aboveLeft = zero;  // upper row's a and c in lanes 0-3, the lower row's in 4-7
  const auto step = [&](__m128i upperFiltered, __m128i priorPixel, __m128i lowerFiltered)
                        __attribute__((always_inline)) {
    const __m128i filtered = _mm_unpacklo_epi8(_mm_unpacklo_epi32(upperFiltered, lowerFiltered), zero);
    // Above the lower row's pixel: the upper row's last result.
    const __m128i above = _mm_unpacklo_epi64(_mm_unpacklo_epi8(priorPixel, zero), left);
    left = paeth16(filtered, left, above, aboveLeft);
    aboveLeft = above;
    return _mm_packus_epi16(left, left);  // the upper pixel in bytes 0-3, the lower in 4-7
  };
  // The lower row starts one step late (zeros in, zeros out), and ends one step after the upper.
  const __m128i first = step(loadPixelOf<kPixel>(upper, 0, width), loadPixelOf<kPixel>(prior, 0, width), zero);
  storePixelOf<kPixel>(upper, 0, first);
  for (size_t x = 1; x < width; ++x) {
    const __m128i both = step(loadPixelOf<kPixel>(upper, x, width), loadPixelOf<kPixel>(prior, x, width),
                              loadPixelOf<kPixel>(lower, x - 1, width));
    storePixelOf<kPixel>(upper, x, both);
    storePixelOf<kPixel>(lower, x - 1, _mm_srli_si128(both, 4));
  }
  const __m128i last = step(zero, zero, loadPixelOf<kPixel>(lower, width - 1, width));
  storePixelOf<kPixel>(lower, width - 1, _mm_srli_si128(last, 4));
}

// Rows are taken 16 bytes at a time: 4 pixels of 3 or 4 bytes, or 2 of 6 or 8 (the bytes past
// the last whole pixel are left as they were). Within a block the pixels go one after the other
// in the low bytes of a vector, since each depends on the one to its left. The end of a row, where
// 16 bytes would reach past it, goes through a copy.
template <unsigned kPixel>
constexpr unsigned kPixelsPerBlock = kPixel <= 4 ? 4 : 2;
template <unsigned kPixel>
constexpr size_t kBlockBytes = kPixelsPerBlock<kPixel> * kPixel;

GLIMMARK_UNFILTER_INLINE __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The pixels of a block, unfiltered by `step(filtered, above)`, which returns the pixel in the
// low bytes (the bytes above them unspecified) and keeps what the next pixel needs.
template <unsigned kPixel, class Step>
GLIMMARK_UNFILTER_INLINE __m128i unfilterBlock(__m128i filtered, __m128i above, Step& step) {
  if constexpr (kPixel == 4) {
    const __m128i p0 = step(filtered, above);
    const __m128i p1 = step(_mm_srli_si128(filtered, 4), _mm_srli_si128(above, 4));
    const __m128i p2 = step(_mm_srli_si128(filtered, 8), _mm_srli_si128(above, 8));
    const __m128i p3 = step(_mm_srli_si128(filtered, 12), _mm_srli_si128(above, 12));
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(p0, p1), _mm_unpacklo_epi32(p2, p3));
  } else if constexpr (kPixel == 8) {
    const __m128i p0 = step(filtered, above);
    const __m128i p1 = step(_mm_srli_si128(filtered, 8), _mm_srli_si128(above, 8));
    return _mm_unpacklo_epi64(p0, p1);
  } else {
    // 3 or 6 bytes: each pixel masked to its own bytes and shifted into place; storeBlock
    // writes the 12 bytes of whole pixels only.
    const __m128i own = kPixel == 3 ? _mm_cvtsi32_si128(0xFFFFFF) : _mm_set_epi32(0, 0, 0xFFFF, -1);
    __m128i out = _mm_and_si128(step(filtered, above), own);
    out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(filtered, kPixel),
                                                                _mm_srli_si128(above, kPixel)), own), kPixel));
    if constexpr (kPixel == 3) {
      out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(filtered, 6),
                                                                  _mm_srli_si128(above, 6)), own), 6));
      out = _mm_or_si128(out, _mm_slli_si128(_mm_and_si128(step(_mm_srli_si128(filtered, 9),
                                                                  _mm_srli_si128(above, 9)), own), 9));
    }
    return out;
  }
}

// Stores the block's whole pixels: 12 bytes for pixels of 3 and 6 bytes. Storing all 16 would
// also be right, but the next block's load would then overlap a store in flight, which the
// processor cannot forward.
template <unsigned kPixel>
GLIMMARK_UNFILTER_INLINE void storeBlock(uint8_t* p, __m128i v) {
  if constexpr (kBlockBytes<kPixel> == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    const int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    std::memcpy(p + 8, &last, 4);
  }
}

template <unsigned kPixel, class Step>
void eachPixel(uint8_t* row, const uint8_t* prior, size_t size, Step& step) {
  size_t x = 0;
  for (; x + 16 <= size; x += kBlockBytes<kPixel>) {
    storeBlock<kPixel>(row + x, unfilterBlock<kPixel>(load16(row + x), load16(prior + x), step));
  }
  if (x == size) return;
  // At most 15 bytes are left: one or two blocks, in a copy long enough for both.
  uint8_t tail[32] = {}, tailAbove[32] = {};
  const size_t left = size - x;
  std::memcpy(tail, row + x, left);
  std::memcpy(tailAbove, prior + x, left);
  for (size_t t = 0; t < left; t += kBlockBytes<kPixel>) {
    storeBlock<kPixel>(tail + t, unfilterBlock<kPixel>(load16(tail + t), load16(tailAbove + t), step));
  }
  std::memcpy(row + x, tail, left);
}

struct SubStep {
  __m128i left = _mm_setzero_si128();
  GLIMMARK_UNFILTER_INLINE __m128i operator()(__m128i filtered, __m128i) { return left = _mm_add_epi8(filtered, left); }
};

struct AverageStep {
  __m128i left = _mm_setzero_si128();
  GLIMMARK_UNFILTER_INLINE __m128i operator()(__m128i filtered, __m128i above) {
    // The rounded-up mean, less one where the sum is odd: the mean rounded down.
    const __m128i odd = _mm_and_si128(_mm_xor_si128(left, above), _mm_set1_epi8(1));
    return left = _mm_add_epi8(filtered, _mm_sub_epi8(_mm_avg_epu8(left, above), odd));
  }
};


void upVector(uint8_t* row, const uint8_t* prior, size_t size) {
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i sum = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), sum);
  }
  upBytes(row, prior, i, size);
}

template <unsigned kPixel>
void unfilterPixels(unsigned filter, uint8_t* row, const uint8_t* prior, size_t size) {
  if (filter == kFilterSub) {
    SubStep step;
    eachPixel<kPixel>(row, row, size, step);  // the row above is not read
  } else if (filter == kFilterAverage) {
    AverageStep step;
    eachPixel<kPixel>(row, prior, size, step);
  } else {
    PaethStep step;
    eachPixel<kPixel>(row, prior, size, step);
  }
}

#endif  // GLIMMARK_UNFILTER_SSE2

}  // namespace

void unfilterRowPlain(unsigned filter, uint8_t* row, const uint8_t* prior, size_t size, unsigned pixelBytes) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned a = i >= pixelBytes ? row[i - pixelBytes] : 0;
    const unsigned b = prior != nullptr ? prior[i] : 0;
    const unsigned c = prior != nullptr && i >= pixelBytes ? prior[i - pixelBytes] : 0;
    unsigned predicted = 0;
    switch (filter) {
      case kFilterSub:
        predicted = a;
        break;
      case kFilterUp:
        predicted = b;
        break;
      case kFilterAverage:
        predicted = (a + b) / 2;
        break;
      case kFilterPaeth:
        predicted = paethPredictor(a, b, c);
        break;
      default:
        break;
    }
    row[i] = static_cast<uint8_t>(row[i] + predicted);
  }
}

void unfilterRow(unsigned filter, uint8_t* row, const uint8_t* prior, size_t size, unsigned pixelBytes) {
  if (filter == kFilterNone) return;
  if (prior == nullptr) {
    if (filter == kFilterSub || filter == kFilterPaeth) subBytes(row, size, pixelBytes);
    if (filter == kFilterAverage) averageBytes(row, nullptr, size, pixelBytes);
    return;
  }
#ifdef GLIMMARK_UNFILTER_SSE2
  if (filter == kFilterUp) return upVector(row, prior, size);
  switch (pixelBytes) {
    case 3:
      return unfilterPixels<3>(filter, row, prior, size);
    case 4:
      return unfilterPixels<4>(filter, row, prior, size);
    case 6:
      return unfilterPixels<6>(filter, row, prior, size);
    case 8:
      return unfilterPixels<8>(filter, row, prior, size);
    default:
      break;
  }
#endif
  switch (filter) {
    case kFilterSub:
      return subBytes(row, size, pixelBytes);
    case kFilterUp:
      return upBytes(row, prior, 0, size);
    case kFilterAverage:
      return averageBytes(row, prior, size, pixelBytes);
    default:
      return paethBytes(row, prior, size, pixelBytes);
  }
}

void unfilterRows(uint8_t* image, size_t stride, size_t size, unsigned pixelBytes, size_t first, size_t end) {
  for (size_t y = first; y < end;) {
    uint8_t* row = image + y * stride + 1;
    const uint8_t* prior = y > 0 ? row - stride : nullptr;
    const unsigned filter = row[-1];
#ifdef GLIMMARK_UNFILTER_SSE2
    if (filter == kFilterPaeth && prior != nullptr && y + 1 < end && row[stride - 1] == kFilterPaeth &&
        (pixelBytes == 3 || pixelBytes == 4)) {
      if (pixelBytes == 3) {
        paethPair<3>(row, row + stride, prior, size);
      } else {
        paethPair<4>(row, row + stride, prior, size);
      }
      y += 2;
      continue;
    }
#endif
    unfilterRow(filter, row, prior, size, pixelBytes);
    ++y;
  }
}

bool unfilterIsVectorised() {
#ifdef GLIMMARK_UNFILTER_SSE2
  return true;
#else
  return false;
#endif
}

}  // namespace glimmark
