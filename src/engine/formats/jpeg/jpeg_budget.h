// What a JPEG may cost to decode, weighed on its own data.
//
// A progressive file holds every coefficient at once and walks them once per scan, so its memory
// and work grow with its size in pixels, which a header states in a few bytes; a real photo pays
// for them with the bytes of its scans. The allowances per byte below are what the compat photos
// need, with a margin (bench/jpeg_budget.cc prints each file's needs and the largest); the floors
// are the engine's general ones. Only the bytes up to the EOI count, and, the whole file being read
// by libjpeg in search of markers, the bytes it reads outside scan data are capped.
#ifndef GLIMMARK_ENGINE_JPEG_BUDGET_H
#define GLIMMARK_ENGINE_JPEG_BUDGET_H

#include <cstdint>

#include "decode_limits.h"
#include "decode_status.h"
#include "decoder.h"
#include "image_source.h"

namespace glimmark {

// The large compat progressive photos (10 MP and more) need at most 35.2 bytes of coefficients
// and 22.1 of work per byte (photo-lomiri-Dragonfly-by-Bolly-4224x3168-422-progressive.jpg);
// smaller ones need more per byte, up to 158 and 93 for a smooth 5 MP wallpaper, but are far
// inside the floors, which cover the coefficients of 21 MP in 4:4:4 and 43 MP in 4:2:0.
constexpr Allowance kJpegMemoryAllowance{kMemoryAllowance.floor, 48};
constexpr Allowance kJpegWorkAllowance{kWorkAllowance.floor, 32};

// What the allowances per byte are calibrated on: the photos this large.
constexpr uint64_t kJpegCalibrationPixels = 10000000;

// Each coefficient block a progressive scan visits costs this much of the work budget: about as
// much time as 16 inflated PNG bytes.
constexpr uint64_t kJpegWorkPerBlock = 16;

// libjpeg reads everything between scans (segments, and bytes that are no marker at all) one byte
// at a time looking for the next marker. Real files hold a few megabytes of metadata at most;
// past this many such bytes the decode is over budget.
constexpr uint64_t kJpegBytesOutsideScans = uint64_t{64} << 20;

// What one decode took, for calibrating the allowances.
struct JpegCost {
  bool multipleScans = false;
  uint64_t pixels = 0;
  uint64_t imageBytes = 0;  // the bytes the budget is weighed on: those up to the EOI
  uint64_t memory = 0;      // the coefficients held at once (none for a file of one scan)
  uint64_t work = 0;        // blocks visited by the scans, times kJpegWorkPerBlock
};

// Decodes as the JPEG decoder does, but with no budget, and says what it took.
DecodeStatus measureJpeg(ImageSource& source, RowSink& sink, JpegCost& cost);

// Where the data of the JPEG starting at `start` end: just past its EOI, found from its segment
// lengths and the markers between its scans; or, when the data end (or the reads run out)
// before one, just past their last byte other than zero. 0 when neither is found.
uint64_t jpegImageEnd(ImageSource& source, uint64_t start);

}  // namespace glimmark

#endif
