// Undoing PNG's row filters, in place.
//
// Each stored row starts with a filter type that says how its bytes were predicted from the
// byte one pixel to the left (a), the byte above (b) and the byte above and to the left (c);
// the row holds the differences, modulo 256. The vector version works a whole pixel at a time
// for 3, 4, 6 and 8 bytes a pixel (RGB and RGBA, 8 and 16 bits), where each pixel depends on
// the one before it; 1 and 2 bytes a pixel keep the byte loop for Sub, Average and Paeth. Up
// depends on nothing to its left and runs 16 bytes at a time whatever the pixel size.
#ifndef GLIMMARK_ENGINE_PNG_UNFILTER_H
#define GLIMMARK_ENGINE_PNG_UNFILTER_H

#include <cstddef>
#include <cstdint>

namespace glimmark {

enum PngFilter : uint8_t { kFilterNone = 0, kFilterSub = 1, kFilterUp = 2, kFilterAverage = 3, kFilterPaeth = 4 };
constexpr unsigned kLastPngFilter = kFilterPaeth;

// Reverses `filter` on the `size` bytes of `row`, given the row above as it was after its own
// unfiltering, or null for the first row of an image or of an interlaced pass (the row above is
// then taken as zeros). `pixelBytes` is the bytes per complete pixel, 1 for depths below 8.
// Reads and writes only those bytes; `filter` must be at most kLastPngFilter.
void unfilterRow(unsigned filter, uint8_t* row, const uint8_t* prior, size_t size, unsigned pixelBytes);

// Rows [first, end) of an image held as rows of `stride` bytes, each a filter type byte and then
// the row's bytes, of which the first `size` are unfiltered. Row first - 1 must be unfiltered
// already (unless first is 0), and every filter type at most kLastPngFilter. Runs of Paeth rows
// of 3 or 4 bytes a pixel are taken two rows at a time.
void unfilterRows(uint8_t* image, size_t stride, size_t size, unsigned pixelBytes, size_t first, size_t end);

// The same as unfilterRow, a byte at a time, exactly as the format defines it: what the vector code is held to.
void unfilterRowPlain(unsigned filter, uint8_t* row, const uint8_t* prior, size_t size, unsigned pixelBytes);

// Whether unfilterRow uses vector instructions in this build.
bool unfilterIsVectorised();

}  // namespace glimmark

#endif
