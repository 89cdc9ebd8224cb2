// PNG through libpng. Samples are brought to 8 bits (16-bit ones keep their high byte),
// palettes become RGB, and alpha is dropped: every file gives 1 or 3 channels. Alpha is
// dropped here, from the rows the sink wants, rather than by libpng from every row.
//
// A clean file goes through a fast path instead: at once (png_whole_image.h) when its image
// fits one kept block, streamed (png_fast_path.h) when it is larger; any other file, and any
// file a fast path declines, is read here from its start.
//
// Rows are read one at a time. An interlaced file comes pass by pass, and only the rows
// the sink wants are put together, each in a buffer of its own. The whole file is read,
// up to IEND, so a file cut short after its image data still counts as broken.
//
// What libpng overlooks (a CRC error in a metadata chunk, a bad checksum of the image data read
// after the last row) goes to the sink as a warning.
//
// libpng reports errors by longjmp; the calls that may raise one are wrapped in small
// C-style functions without C++ objects, and the read structures are owned by PngDecoder.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "byte_order.h"
#include "decoder.h"
#include "png_decoder.h"
#include "png_fast_path.h"
#include "png_whole_image.h"

namespace glimmark {

bool isPng(const uint8_t* head, size_t size) {
  return size >= 8 && std::memcmp(head, "\x89PNG\r\n\x1A\n", 8) == 0;
}

namespace {

// libpng's default limit on either side, which pHash's build kept: wider or taller images
// cannot be read.
constexpr uint32_t kLargestSide = 1000000;

// The budget a PNG buys. The floors are the general ones, and every compat PNG fits within them
// (bench/png_allowances.cc prints what each needs); the allowance per byte is for images past
// them, and keeps a crafted file's inflate within about a second per 20 MB of it. Memory decides
// whether the whole-image path may hold the image, and whether the streamed one may keep what the
// sink reads until the end; the libpng path holds a few rows.
constexpr Allowance kPngMemoryAllowance{kMemoryAllowance.floor, 24};
constexpr Allowance kPngWorkAllowance{kWorkAllowance.floor, 24};

constexpr png_uint_32 kIdat = 0x49444154;  // "IDAT" as libpng names chunks
constexpr png_uint_32 kIend = 0x49454E44;
constexpr png_uint_32 kTrns = 0x74524E53;

thread_local uint64_t libpngReads = 0;

struct PngInput {
  ImageSource* source = nullptr;
  RowSink* sink = nullptr;  // where libpng's warnings go
  size_t budget = SIZE_MAX;  // image data bytes left for the current call
  bool overBudget = false;
  bool truncated = false;
};

// A checksum, or data, that break the format and that libpng skips or overlooks are an Error;
// anything else it warns of (a colour profile it does not like, say) is a Warning.
Damage damageOf(const char* message) {
  static const char* const kBroken[] = {"CRC error",   "data check",   "compressed data", "image data",
                                        "Too many IDAT", "palette index", "invalid",        "incorrect"};
  for (const char* words : kBroken) {
    if (std::strstr(message, words) != nullptr) return Damage::Error;
  }
  return Damage::Warning;
}

void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp png, png_const_charp message) {
  auto* input = static_cast<PngInput*>(png_get_error_ptr(png));
  if (input == nullptr || input->sink == nullptr || message == nullptr) return;
  try {
    input->sink->warn(damageOf(message), message);
  } catch (const std::bad_alloc&) {
    // The level is kept; only the message is lost.
  }
}

// Weighs the source's budget with PNG's own allowances, on the bytes of the image's chunks alone:
// what follows IEND buys nothing, nor do the metadata chunks before it, which are skipped unread.
// The chunks are walked by their headers. A walk that does not reach IEND weighs the whole file
// (libpng then refuses it). Returns the bytes of image data that the chunks hold, or, short of
// IEND, what the file holds after its header. The source is left where it was.
uint64_t weighBudget(ImageSource& source) {
  source.setAllowances(kPngMemoryAllowance, kPngWorkAllowance);
  const uint64_t start = source.position(), size = source.size();
  constexpr uint64_t kSignatureAndHeader = 8 + 12 + 13;
  uint64_t imageData = size - std::min(size, start + kSignatureAndHeader);
  uint64_t at = start + 8, metadata = 0, idat = 0;
  uint8_t head[8];
  while (at <= size && size - at >= 12 && source.readAt(at, head, sizeof head)) {
    const uint32_t length = be32(head);
    const uint32_t type = be32(head + 4);
    if (length > PNG_UINT_31_MAX || length > size - at - 12) break;
    if (type == kIend) {
      source.limitBudgetToImage(at + 12, metadata);
      imageData = idat;
      break;
    }
    if (type == kIdat) idat += length;
    if ((head[4] & 0x20) != 0 && type != kTrns) metadata += 12 + uint64_t{length};  // ancillary
    at += 12 + uint64_t{length};
  }
  source.seek(start);
  return imageData;
}

bool readInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Sets up the transformations and returns the number of passes, 0 on error.
int setTransformations(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_set_strip_16(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_read_update_info(png, info);
  return png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7 ? 7 : 1;
}

// Compressed image data that one call may read. A row needs at most its stored size (a
// stored deflate block costs 5 bytes in 65535; no real encoder comes near twice that),
// plus libpng's read-ahead. libpng inflates whatever the stream still holds after the
// last row, inside the call that reads it, so without this bound a small file could
// inflate gigabytes that the image does not need.
constexpr size_t kReadSlack = 64 * 1024;

void readInput(png_structp png, png_bytep data, size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (png_get_io_chunk_type(png) == kIdat && (png_get_io_state(png) & PNG_IO_CHUNK_DATA) != 0) {
    if (length > input->budget) {
      input->overBudget = true;
      png_error(png, "too much image data");
    }
    input->budget -= length;
  }
  if (input->source->read(data, length) != length) {
    input->truncated = true;
    png_error(png, "read error");
  }
}

bool readRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool readEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

class PngDecoder {
 public:
  ~PngDecoder() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }

  // Rows go to `sink`, libpng's warnings to `warnings` (the sink itself, or the one it stands for).
  DecodeStatus decode(ImageSource& source, RowSink& sink, RowSink& warnings);

 private:
  // Why the last libpng call that failed did.
  DecodeStatus failure() const {
    if (input_.overBudget) return DecodeStatus::OverBudget;
    return input_.truncated ? DecodeStatus::Truncated : DecodeStatus::Corrupt;
  }
  // Copies a decoded row of `channels` samples per pixel into 1 or 3 channels.
  const uint8_t* normalise(const uint8_t* row, uint32_t width, int channels);
  void deliver(uint32_t y, const uint8_t* row, uint32_t width, int channels, RowSink& sink) {
    sink.putRow(y, normalise(row, width, channels));
  }

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngInput input_;
  std::vector<uint8_t> packed_;
};

const uint8_t* PngDecoder::normalise(const uint8_t* row, uint32_t width, int channels) {
  if (channels == 1 || channels == 3) return row;
  // Gray + alpha or RGBA (a tRNS chunk also becomes alpha): keep the colour samples.
  const int keep = channels == 2 ? 1 : 3;
  packed_.resize(static_cast<size_t>(width) * keep);
  uint8_t* out = packed_.data();
  if (keep == 1) {
    for (uint32_t x = 0; x < width; ++x) out[x] = row[2 * x];
  } else {
    for (uint32_t x = 0; x < width; ++x, out += 3, row += 4) {
      out[0] = row[0];
      out[1] = row[1];
      out[2] = row[2];
    }
  }
  return packed_.data();
}

// The bytes of image data the file inflates to: each pass's rows, filter byte first.
uint64_t imageDataBytes(uint32_t width, uint32_t height, unsigned pixelBits, bool interlaced) {
  const auto rowBytes = [&](uint64_t columns) { return (columns * pixelBits + 7) / 8 + 1; };
  if (!interlaced) return height * rowBytes(width);
  uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) {
    const uint64_t columns = PNG_PASS_COLS(uint64_t{width}, pass);
    const uint64_t rows = PNG_PASS_ROWS(uint64_t{height}, pass);
    if (columns > 0) total += rows * rowBytes(columns);
  }
  return total;
}

// What IHDR says, read before libpng would read on to the image data: the size, the image data
// it takes and whether the fast path may try the file.
struct PngHeader {
  bool read = false;  // false: too short to hold IHDR, or no IHDR first; libpng says why
  uint32_t width = 0, height = 0;
  unsigned depth = 0, colourType = 0;
  bool interlaced = false;
  uint8_t fields[13] = {};  // as stored
};

// TooLarge and OverBudget straight from IHDR; libpng checks the fields again.
DecodeStatus checkHeader(ImageSource& source, PngHeader& header) {
  uint8_t head[29];
  const uint64_t start = source.position();
  const bool complete = source.read(head, sizeof head) == sizeof head;
  source.seek(start);
  if (!complete || std::memcmp(head + 12, "IHDR", 4) != 0) return DecodeStatus::Ok;
  header = {true, be32(head + 16), be32(head + 20), head[24], head[25], head[28] == 1};
  std::memcpy(header.fields, head + 16, sizeof header.fields);
  if (header.width > kLargestSide || header.height > kLargestSide || !sizeWithinLimits(header.width, header.height)) {
    return DecodeStatus::TooLarge;
  }
  static const unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
  const unsigned channels = header.colourType < 7 ? kChannels[header.colourType] : 0;
  if (imageDataBytes(header.width, header.height, header.depth * channels, header.interlaced) > source.budget().work) {
    return DecodeStatus::OverBudget;
  }
  return DecodeStatus::Ok;
}

// The memory the libpng path refuses to go past (see PngDecoder::decode), with the alpha channel
// that tRNS may add counted whether the file has one or not.
uint64_t streamingMemory(const PngHeader& header) {
  static const unsigned kStored[] = {1, 0, 3, 1, 2, 0, 4};
  static const unsigned kDecoded[] = {2, 0, 4, 4, 2, 0, 4};
  if (header.colourType >= 7 || kStored[header.colourType] == 0 || header.depth > 16) return UINT64_MAX;
  const uint64_t storedRow = (uint64_t{header.width} * header.depth * kStored[header.colourType] + 7) / 8 + 1;
  const uint64_t rowBytes = uint64_t{header.width} * kDecoded[header.colourType];
  const uint64_t rowsHeld = header.interlaced ? 3 + 32 * 7 : 3;
  return rowsHeld * (storedRow + rowBytes) + (uint64_t{64} << 10);
}

// The fast path may try a file only where declining costs nothing: where the libpng path, reading
// it afterwards, would still have its memory and read budgets, and so give the answer it gives
// alone.
bool fastPathMayTry(const ImageSource& source, const PngHeader& header) {
  const uint64_t rest = source.size() - std::min(source.position(), source.size());
  return header.read && streamingMemory(header) <= source.budget().memory && rest <= source.readsLeft() / 2;
}

const PngFastPathLimits kLibpngLimits{PNG_USER_CHUNK_MALLOC_MAX, PNG_IDAT_READ_SIZE};

// An image that fits the whole-image path is inflated at once, which is faster; a larger one is
// streamed.
PngFastRoute routeOf(const ImageSource& source, const PngHeader& header, uint64_t imageData) {
  return pngWholeImageMemory(source, header.fields, imageData) != 0 ? PngFastRoute::WholeImage
                                                                    : PngFastRoute::Streamed;
}

DecodeStatus PngDecoder::decode(ImageSource& source, RowSink& sink, RowSink& warnings) {
  ++libpngReads;
  input_.sink = &warnings;
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input_, onError, onWarning);
  if (png_ == nullptr) return DecodeStatus::OverBudget;
  info_ = png_create_info_struct(png_);
  if (info_ == nullptr) return DecodeStatus::OverBudget;
  // libpng reads a known ancillary chunk whole into memory, at whatever length its header
  // claims. None of them changes the pixels we take, so all are skipped unread (-1: every
  // chunk but IHDR, PLTE, tRNS, IDAT and IEND).
  png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // The size limits are ours to check, so that a refusal says why.
  png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  input_.source = &source;
  png_set_read_fn(png_, &input_, readInput);
  if (!readInfo(png_, info_)) return failure();
  const size_t storedRow = png_get_rowbytes(png_, info_) + 1;  // before any transformation
  const size_t callBudget = 2 * storedRow + kReadSlack;
  const auto readRowWithinBudget = [&](png_bytep row) {
    input_.budget = callBudget;
    return readRow(png_, row);
  };

  const uint32_t width = png_get_image_width(png_, info_);
  const uint32_t height = png_get_image_height(png_, info_);
  if (width > kLargestSide || height > kLargestSide || !sizeWithinLimits(width, height)) {
    return DecodeStatus::TooLarge;
  }
  const bool interlaced = png_get_interlace_type(png_, info_) == PNG_INTERLACE_ADAM7;
  const int passes = setTransformations(png_, info_);
  if (passes == 0) return failure();

  const int channels = png_get_channels(png_, info_);
  if (png_get_bit_depth(png_, info_) != 8 || channels < 1 || channels > 4) return DecodeStatus::Corrupt;
  const size_t rowBytes = png_get_rowbytes(png_, info_);
  if (rowBytes != static_cast<size_t>(width) * channels) return DecodeStatus::Corrupt;
  // libpng holds the row being unfiltered and the one before it, and zlib its window; we
  // hold a row, and for an interlaced file every wanted row.
  const uint64_t rowsHeld = interlaced ? 3 + 32 * 7 : 3;
  if (rowsHeld * (storedRow + rowBytes) + (uint64_t{64} << 10) > source.budget().memory) {
    return DecodeStatus::OverBudget;
  }
  const DecodeStatus begun = beginImage(sink, width, height, channels <= 2 ? 1 : 3);
  if (begun != DecodeStatus::Ok) return begun;

  std::vector<uint8_t> scratch(rowBytes);
  if (passes == 1) {
    for (uint32_t y = 0; y < height; ++y) {
      if (!readRowWithinBudget(scratch.data())) return failure();
      if (sink.nextWantedRow(y) == y) deliver(y, scratch.data(), width, channels, sink);
    }
  } else {
    // libpng hands over each pass's rows as stored; the pixels of the wanted rows are put
    // in place here, in a buffer each, and the other rows are only inflated.
    std::vector<uint32_t> wanted;
    for (uint32_t y = sink.nextWantedRow(0); y < height; y = sink.nextWantedRow(y + 1)) {
      wanted.push_back(y);
    }
    std::vector<uint8_t> kept(wanted.size() * rowBytes);
    for (int pass = 0; pass < passes; ++pass) {
      const uint32_t columns = PNG_PASS_COLS(width, pass);
      const uint32_t rows = PNG_PASS_ROWS(height, pass);
      if (columns == 0 || rows == 0) continue;  // libpng skips empty passes too
      size_t next = 0;
      for (uint32_t i = 0; i < rows; ++i) {
        if (!readRowWithinBudget(scratch.data())) return failure();
        const uint32_t y = PNG_ROW_FROM_PASS_ROW(i, pass);
        while (next < wanted.size() && wanted[next] < y) ++next;
        if (next == wanted.size() || wanted[next] != y) continue;
        uint8_t* row = &kept[next * rowBytes];
        for (uint32_t j = 0; j < columns; ++j) {
          std::memcpy(row + static_cast<size_t>(PNG_COL_FROM_PASS_COL(j, pass)) * channels,
                      &scratch[static_cast<size_t>(j) * channels], channels);
        }
      }
    }
    for (size_t k = 0; k < wanted.size(); ++k) {
      deliver(wanted[k], &kept[k * rowBytes], width, channels, sink);
    }
  }
  input_.budget = callBudget;
  return readEnd(png_) ? DecodeStatus::Ok : failure();
}

// A sink the fast path has begun before it declined, for libpng to read into: its beginning,
// with the same size and channels, is taken as done.
class BegunSink : public RowSink {
 public:
  explicit BegunSink(RowSink& sink) : sink_(sink) {}
  bool begin(uint32_t, uint32_t, int) override { return true; }
  uint32_t nextWantedRow(uint32_t y) const override { return sink_.nextWantedRow(y); }
  void putRow(uint32_t y, const uint8_t* samples) override { sink_.putRow(y, samples); }
  std::vector<uint32_t> columnsRead() const override { return sink_.columnsRead(); }

 private:
  RowSink& sink_;
};

}  // namespace

PngDecodeCounts pngDecodeCounts() { return {pngFastPathInflates(), libpngReads}; }

DecodeStatus decodePngStreaming(ImageSource& source, RowSink& sink) {
  weighBudget(source);
  PngHeader header;
  const DecodeStatus checked = checkHeader(source, header);
  if (checked != DecodeStatus::Ok) return checked;
  PngDecoder decoder;
  return decoder.decode(source, sink, sink);
}

std::optional<DecodeStatus> decodePngFastOnly(ImageSource& source, RowSink& sink, PngFastRoute route) {
  const uint64_t imageData = weighBudget(source);
  PngHeader header;
  const DecodeStatus checked = checkHeader(source, header);
  if (checked != DecodeStatus::Ok) return checked;
  if (!fastPathMayTry(source, header)) return std::nullopt;
  if (route == PngFastRoute::Chosen) route = routeOf(source, header, imageData);
  if (route == PngFastRoute::WholeImage) return decodePngWholeImage(source, sink, kLibpngLimits);
  bool sinkBegun = false;
  return decodePngFast(source, sink, kLibpngLimits, sinkBegun);
}

// The whole-image path holds its image data and the inflated image at once; the streamed one its
// inflater and a window of a few rows; one refused from IHDR holds nothing, and libpng a few rows.
uint64_t pngMemoryToDecode(ImageSource& source) {
  const uint64_t imageData = weighBudget(source);
  PngHeader header;
  if (checkHeader(source, header) != DecodeStatus::Ok || !fastPathMayTry(source, header)) return 0;
  if (const uint64_t whole = pngWholeImageMemory(source, header.fields, imageData)) return whole;
  return pngFastPathMemory(source, header.fields);
}

DecodeStatus decodePng(ImageSource& source, RowSink& sink) {
  const uint64_t start = source.position();
  const uint64_t imageData = weighBudget(source);
  PngHeader header;
  const DecodeStatus checked = checkHeader(source, header);
  if (checked != DecodeStatus::Ok) return checked;
  if (fastPathMayTry(source, header)) {
    if (routeOf(source, header, imageData) == PngFastRoute::WholeImage) {
      if (const std::optional<DecodeStatus> fast = decodePngWholeImage(source, sink, kLibpngLimits)) return *fast;
      source.seek(start);
    } else {
      bool sinkBegun = false;
      if (const std::optional<DecodeStatus> fast = decodePngFast(source, sink, kLibpngLimits, sinkBegun)) {
        return *fast;
      }
      source.seek(start);
      if (sinkBegun) {
        BegunSink begun(sink);
        PngDecoder decoder;
        return decoder.decode(source, begun, sink);
      }
    }
  }
  PngDecoder decoder;
  return decoder.decode(source, sink, sink);
}

}  // namespace glimmark
