// The formats the engine reads: one table, the single place a format is listed. The
// dispatch, the fuzz target, the benchmark and the tests all read it.
#ifndef GLIMMARK_ENGINE_DECODERS_H
#define GLIMMARK_ENGINE_DECODERS_H

#include <cstddef>
#include <cstdint>
#include <new>

#include "decoder.h"
#include "image_source.h"

namespace glimmark {

// The first bytes a format is recognised by; no format needs more.
constexpr size_t kSniffBytes = 12;

struct Decoder {
  const char* name;  // "jpeg", "png", ...: the names the compat table gives the formats
  // Whether a file starting with these bytes (at most kSniffBytes of them) is of this format.
  bool (*sniff)(const uint8_t* head, size_t size);
  DecodeFunction decode;
  // The orientation the file asks to be shown in (EXIF's values, 1 to 8), read from the
  // start of the source; null for a format that has no such thing.
  int (*orientation)(ImageSource& source);
  // The bytes of whole-image memory (a picture's worth of coefficients, inflated data or
  // pixels) that decoding the source, from its start, will hold at once, judged from its
  // header through bounded reads and allocating nothing by what the header says; 0 for a
  // file the decoder will refuse before it holds them. Null for a format decoded a band at
  // a time. The source may be left anywhere.
  uint64_t (*memoryToDecode)(ImageSource& source);
};

class DecoderTable {
 public:
  const Decoder* begin() const { return first_; }
  const Decoder* end() const { return first_ + count_; }
  size_t size() const { return count_; }
  const Decoder& operator[](size_t i) const { return first_[i]; }

 private:
  friend DecoderTable decoders();
  DecoderTable(const Decoder* first, size_t count) : first_(first), count_(count) {}
  const Decoder* first_;
  size_t count_;
};

DecoderTable decoders();

// The decoder whose format the first bytes name, or null.
const Decoder* findDecoder(const uint8_t* head, size_t size);
// The decoder of that name, or null.
const Decoder* decoderNamed(const char* name);

// The decoder whose format the first bytes of the source name, or null; the source is left
// where it was.
const Decoder* detectFormat(ImageSource& source);

// What the decoder of the source's format will hold of whole-image memory to decode it
// (Decoder::memoryToDecode): 0 for a format decoded a band at a time, and for a source that
// is no image or cannot be read. The source is left where it was.
uint64_t memoryToDecode(ImageSource& source);

// Runs the decoder on the source, from its position, once the whole-image memory it will hold
// is reserved from the process's budget (memory_budget.h): the one way a decode starts.
DecodeStatus runDecoder(const Decoder& decoder, ImageSource& source, RowSink& sink);

// Finds the format from the first bytes and runs its decoder; `found` (when given) learns
// which one, or null. NotAnImage when no format matches.
DecodeStatus decodeImage(ImageSource& source, RowSink& sink, const Decoder** found = nullptr);

// What a decode of `source` into `sink` comes to, `decode` being the call that runs it: a
// std::bad_alloc out of it is OverBudget, what the reads met outranks what the decoder made of
// it (the read's errno goes to `systemError`), and a decode that says Ok without every wanted
// row in the sink is Corrupt.
template <typename Sink, typename Decode>
DecodeStatus decodeOutcome(const ImageSource& source, const Sink& sink, int& systemError, Decode decode) {
  DecodeStatus status;
  try {
    status = decode();
  } catch (const std::bad_alloc&) {
    status = DecodeStatus::OverBudget;
  }
  if (source.status() != DecodeStatus::Ok) {
    systemError = source.systemError();
    return source.status();
  }
  if (source.overReadBudget()) return DecodeStatus::OverBudget;
  if (status == DecodeStatus::Ok && !sink.complete()) return DecodeStatus::Corrupt;
  return status;
}

}  // namespace glimmark

#endif
