// The interface between the format decoders and the hash engine.
//
// A decoder reads one image from an ImageSource positioned at its first byte and hands rows
// of 8-bit samples to a RowSink, in any order, each wanted row once. It tells the sink the
// image size first, so that the sink can refuse an image before any pixel memory exists,
// and it returns why it stopped. Damage it works around (data cut short, a bad checksum) it
// reports to the sink as a warning rather than a status, so that every caller can decide.
#ifndef GLIMMARK_ENGINE_DECODER_H
#define GLIMMARK_ENGINE_DECODER_H

#include <cstdint>
#include <vector>

#include "decode_status.h"
#include "decode_warnings.h"
#include "image_source.h"
#include "decode_limits.h"

namespace glimmark {

class RowSink {
 public:
  virtual ~RowSink() = default;

  // The image size and its channel count (1: gray, 3: R, G, B). Called once, before the
  // decoder allocates pixel memory; false means the sink cannot take the image, and the
  // decoder stops with TooLarge.
  virtual bool begin(uint32_t width, uint32_t height, int channels) = 0;

  // The first row at or after y that the sink needs, or the height when none is left.
  // Decoders that can skip rows cheaply use it; others may deliver every row.
  virtual uint32_t nextWantedRow(uint32_t y) const = 0;

  // Row y: width * channels samples, interleaved. Rows the sink does not want are ignored.
  virtual void putRow(uint32_t y, const uint8_t* samples) = 0;

  // The columns putRow reads, in increasing order without repeats, once begin has
  // accepted the image; empty means every column. A decoder may leave the other samples of
  // a row undefined.
  virtual std::vector<uint32_t> columnsRead() const { return {}; }

  // What the decoder had to overlook on the way (decode_warnings.h). A decoder that returns Ok
  // with damage reported has given rows for the whole picture, some of them guessed.
  void warn(Damage level, const char* message) { warnings_.add(level, message); }
  const DecodeWarnings& warnings() const { return warnings_; }

  // Forgets the image and every row and warning delivered, so that a decoder may give the
  // picture again from begin on (as a decoder does that found its shortcut unsafe on damaged
  // data); false, changing nothing, for a sink that cannot.
  bool restart() {
    if (!restartRows()) return false;
    warnings_ = DecodeWarnings();
    return true;
  }

 protected:
  virtual bool restartRows() { return false; }

 private:
  DecodeWarnings warnings_;
};

// What every decoder function looks like. None of them prints, throws through C code, or
// leaves a library handle open; any may throw std::bad_alloc from C++ code.
using DecodeFunction = DecodeStatus (*)(ImageSource& source, RowSink& sink);

// Asks the sink to begin; TooLarge when the size is outside the limits or the sink refuses.
inline DecodeStatus beginImage(RowSink& sink, uint64_t width, uint64_t height, int channels) {
  if (!sizeWithinLimits(width, height)) return DecodeStatus::TooLarge;
  return sink.begin(static_cast<uint32_t>(width), static_cast<uint32_t>(height), channels) ? DecodeStatus::Ok
                                                                                           : DecodeStatus::TooLarge;
}

}  // namespace glimmark

#endif
