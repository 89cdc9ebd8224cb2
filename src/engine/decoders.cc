/*
 * Chooses a decoder by a source's first bytes and runs it, through one constant table with a row
 * for each format. decodeImage detects the format and hands the row to runDecoder, which asks for
 * the format's memory estimate, if it has one, before decoding. Detection and estimating both read
 * from the source, so each successful step seeks back to where the image starts before the next
 * one reads.
 */
#include "decoders.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "memory_budget.h"

namespace glimmark {

// Each format's folder defines the functions of its row.
bool isJpeg(const uint8_t* head, size_t size);
DecodeStatus decodeJpeg(ImageSource& source, RowSink& sink);
int jpegOrientation(ImageSource& source);
uint64_t jpegMemoryToDecode(ImageSource& source);
bool isPng(const uint8_t* head, size_t size);
DecodeStatus decodePng(ImageSource& source, RowSink& sink);
int pngOrientation(ImageSource& source);
uint64_t pngMemoryToDecode(ImageSource& source);
bool isGif(const uint8_t* head, size_t size);
DecodeStatus decodeGif(ImageSource& source, RowSink& sink);
bool isBmp(const uint8_t* head, size_t size);
DecodeStatus decodeBmp(ImageSource& source, RowSink& sink);
bool isPnm(const uint8_t* head, size_t size);
DecodeStatus decodePnm(ImageSource& source, RowSink& sink);
bool isTiff(const uint8_t* head, size_t size);
DecodeStatus decodeTiff(ImageSource& source, RowSink& sink);
int tiffOrientation(ImageSource& source);
bool isWebp(const uint8_t* head, size_t size);
DecodeStatus decodeWebp(ImageSource& source, RowSink& sink);
int webpOrientation(ImageSource& source);
uint64_t webpMemoryToDecode(ImageSource& source);

namespace {

// No two formats' first bytes overlap, so the order only sets how the table is listed.
constexpr Decoder kDecoders[] = {
    {"jpeg", isJpeg, decodeJpeg, jpegOrientation, jpegMemoryToDecode},
    {"png", isPng, decodePng, pngOrientation, pngMemoryToDecode},
    {"gif", isGif, decodeGif, nullptr, nullptr},
    {"bmp", isBmp, decodeBmp, nullptr, nullptr},
    {"pnm", isPnm, decodePnm, nullptr, nullptr},
    {"tiff", isTiff, decodeTiff, tiffOrientation, nullptr},
    {"webp", isWebp, decodeWebp, webpOrientation, webpMemoryToDecode},
};

}  // namespace

DecoderTable decoders() { return DecoderTable(kDecoders, std::size(kDecoders)); }

// The result points into the static table, so it never expires. The size may be less than
// kSniffBytes for a short file, and each sniff function has to respect it.
const Decoder* findDecoder(const uint8_t* head, size_t size) {
  for (const Decoder& decoder : kDecoders) {
    if (decoder.sniff(head, size)) return &decoder;
  }
  return nullptr;
}

// An exact, case-sensitive match: "jpeg" is found, "JPEG" gives nullptr. The name must not be
// null, since strcmp reads it.
const Decoder* decoderNamed(const char* name) {
  for (const Decoder& decoder : kDecoders) {
    if (std::strcmp(decoder.name, name) == 0) return &decoder;
  }
  return nullptr;
}

// A nullptr means either that no format matched or that the read failed; source.status() tells the
// two apart.
const Decoder* detectFormat(ImageSource& source) {
  uint8_t head[kSniffBytes];
  const uint64_t start = source.position();
  // Guards the unsigned subtraction, which would wrap to a huge count for a position past the end.
  // With 100 bytes and a start of 97, at most 3 are asked for.
  const uint64_t left = start < source.size() ? source.size() - start : 0;
  const size_t got = source.read(head, static_cast<size_t>(std::min<uint64_t>(sizeof head, left)));
  source.seek(start);
  return source.status() == DecodeStatus::Ok ? findDecoder(head, got) : nullptr;
}

// Zero stands for an unknown format, a format without an estimate and a failed read alike, so it
// does not mean that decoding needs no memory.
uint64_t memoryToDecode(ImageSource& source) {
  const Decoder* decoder = detectFormat(source);
  if (decoder == nullptr || decoder->memoryToDecode == nullptr) return 0;
  const uint64_t start = source.position();
  const uint64_t bytes = decoder->memoryToDecode(source);
  const bool readsWentWell = source.status() == DecodeStatus::Ok;
  source.seek(start);
  return readsWentWell ? bytes : 0;
}

DecodeStatus runDecoder(const Decoder& decoder, ImageSource& source, RowSink& sink) {
  uint64_t wholeImage = 0;
  if (decoder.memoryToDecode != nullptr) {
    const uint64_t start = source.position();
    wholeImage = decoder.memoryToDecode(source);
    // Returns before the sink has heard of the image, and leaves the source wherever the estimate
    // stopped.
    if (source.status() != DecodeStatus::Ok) return source.status();
    source.seek(start);
  }
  // Stays in scope until decode has returned; an unnamed temporary would be destroyed before
  // decoding began. Formats without an estimate pass 0.
  const MemoryReservation reservation(wholeImage);
  return decoder.decode(source, sink);
}

DecodeStatus decodeImage(ImageSource& source, RowSink& sink, const Decoder** found) {
  const Decoder* decoder = detectFormat(source);
  // Set before any check, so the caller learns the format even when decoding then fails.
  if (found != nullptr) *found = decoder;
  // Must come before the null test, or a read error would be reported as NotAnImage.
  if (source.status() != DecodeStatus::Ok) return source.status();
  if (decoder == nullptr) return DecodeStatus::NotAnImage;
  return runDecoder(*decoder, source, sink);
}

}  // namespace glimmark
