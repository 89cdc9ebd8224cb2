// TIFF through libtiff: the first directory, classic or BigTIFF, strips or tiles, either
// planar configuration, brought to 8-bit gray or RGB by this file's own rules rather than
// by libtiff's RGBA reader, which rounds 16-bit samples and un-premultiplies alpha. Only
// old-style JPEG goes through the RGBA reader, since its colour conversion lives there.
//
// Data are read a whole strip or tile at a time, as libtiff's own tools read them: a codec
// that meets damage part way through a strip may then only warn and give the rest of the
// strip as it stands, where row-by-row reads report errors on the rows after it. Every strip
// and tile is decoded, wanted or not, so that damage anywhere in the image is noticed.
//
// Memory: one strip or tile buffer, plus the rows the sink wants from the current band of
// strips or tiles (a band is one strip, or one row of tiles, with all its planes), each
// kept as the pixels of the columns the sink reads. Every buffer, libtiff's own included,
// is sized from the header and weighed against the budget before any of them exists.
//
// libtiff's messages go to handlers attached to this handle alone: errors reported while
// opening the first directory or during a strip or tile read make the image unreadable (an
// out-of-range Orientation aside, which libtiff drops), warnings go to the sink, and nothing
// reaches stderr. A strip or tile whose data end before its rows do is truncated, whatever
// libtiff's whole-chunk read gives for it.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "formats/format_allowances.h"

namespace glimmark {

bool isTiff(const uint8_t* head, size_t size) {
  return size >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0 ||
                       std::memcmp(head, "II+\0", 4) == 0 || std::memcmp(head, "MM\0+", 4) == 0);
}

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// What decoding costs besides the bytes a codec gives, in the work budget's units (a byte of
// inflated data, about a nanosecond). Measured with libtiff 4.5: a strip or tile read costs
// 0.1 to 2.3 us of its own (the seek and read, resetting the codec, JPEG's and LZMA's stream
// headers), and a row 20 to 120 ns (JPEG reads a scanline per call, the fax decoders and the
// predictor go row by row). Without these, a one-pixel-wide image of 268 million rows, or a
// few bytes of strip shared by a million strip offsets, would cost seconds within budget.
constexpr uint64_t kWorkPerChunk = 1024;
constexpr uint64_t kWorkPerRow = 64;
// The fax decoders spend their time run by run, and a run takes as little as one bit to code
// and one pixel to fill: what they decode undercounts them, their stored bytes do not. Each
// costs 45 to 70 ns to decode, so each counts 64 on top of the decoded bytes. A file pays
// for stored bytes it holds, but not for strips that all point at the same few bytes.
constexpr uint64_t kWorkPerFaxByte = 64;

// Codec state held while a strip is decoded, whatever its size: zlib's window, the LZW
// table, a fax decoder's run arrays, the palette.
constexpr uint64_t kCodecStateBytes = uint64_t{1} << 20;
// libjpeg's sample buffers for a strip or tile as wide as this: per sample, an MCU row of up
// to 16 rows with the context rows above and below it.
constexpr uint64_t kJpegBufferRows = 48;
// Above a megabyte, libtiff trims a stored byte count to ten times the decoded size plus
// 4096 before it reads a strip or tile whole into its own buffer.
constexpr uint64_t kRawTrimFloor = uint64_t{1} << 20;

struct TiffMessages {
  bool errorSeen = false;
  bool memoryLimitMet = false;  // libtiff refused an allocation past the limit set at open
  RowSink* sink = nullptr;      // where warnings go
  // How bad a warning is where libtiff is now: while a strip or tile decodes, a warning is
  // its codec working around damaged data; while the directory is read, it is not.
  Damage warningLevel = Damage::Warning;
};

std::string formatted(const char* module, const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  return module != nullptr && *module != '\0' ? std::string(module) + ": " + text : std::string(text);
}

int onError(TIFF*, void* data, const char* module, const char* format, va_list args) {
  auto& messages = *static_cast<TiffMessages*>(data);
  // libtiff's allocators report a size past the open options' limit under their own names.
  if (module != nullptr && (std::strcmp(module, "_TIFFmallocExt") == 0 || std::strcmp(module, "_TIFFcallocExt") == 0 ||
                            std::strcmp(module, "_TIFFreallocExt") == 0)) {
    messages.memoryLimitMet = true;
  }
  const std::string text = formatted(module, format, args);
  // An Orientation outside 1 to 8 is dropped by libtiff, which reads the rest of the
  // directory; its tools show the image as stored, and so does this decoder. The pixels are
  // all there: a warning.
  if (module != nullptr && std::strcmp(module, "_TIFFVSetField") == 0 &&
      text.find("\"Orientation\"") != std::string::npos && messages.sink != nullptr) {
    messages.sink->warn(Damage::Warning, text.c_str());
    return 1;
  }
  messages.errorSeen = true;
  return 1;  // handled: the process-wide handler must not print it
}

int onWarning(TIFF*, void* data, const char* module, const char* format, va_list args) {
  auto& messages = *static_cast<TiffMessages*>(data);
  if (messages.sink != nullptr) messages.sink->warn(messages.warningLevel, formatted(module, format, args).c_str());
  return 1;
}

// The client procedures over the caller's ImageSource.
ImageSource& sourceOf(thandle_t handle) { return *static_cast<ImageSource*>(handle); }

tmsize_t readFile(thandle_t handle, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  return static_cast<tmsize_t>(sourceOf(handle).read(buffer, static_cast<size_t>(size)));
}
tmsize_t refuseWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekFile(thandle_t handle, toff_t offset, int whence) {
  ImageSource& source = sourceOf(handle);
  constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  // libtiff passes negative offsets for SEEK_CUR and SEEK_END as their two's complement. The
  // target must be an offset that off_t can hold, reached without wrapping around.
  uint64_t target = offset;
  if (whence != SEEK_SET) {
    const uint64_t base = whence == SEEK_CUR ? source.position() : source.size();
    const auto delta = static_cast<int64_t>(offset);
    const uint64_t magnitude = delta < 0 ? uint64_t{0} - offset : offset;
    if (delta < 0 ? magnitude > base : magnitude > kLargest - std::min(base, kLargest)) return static_cast<toff_t>(-1);
    target = delta < 0 ? base - magnitude : base + magnitude;
  }
  if (target > kLargest) return static_cast<toff_t>(-1);
  source.seek(target);
  return static_cast<toff_t>(target);
}
int keepFileOpen(thandle_t) { return 0; }
toff_t sizeOfFile(thandle_t handle) { return static_cast<toff_t>(sourceOf(handle).size()); }
int refuseMap(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

// The ImageWidth and ImageLength that the first directory states, read here for a file
// libtiff will not open: an empty or oversized image is refused as such, whatever else is
// wrong with its directory (libtiff refuses a zero width for its zero scanline size).
bool statedSize(ImageSource& source, uint64_t& width, uint64_t& height) {
  uint8_t head[16];
  if (!source.readAt(0, head, 8)) return false;
  const bool little = head[0] == 'I';
  const auto number = [little](const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{p[little ? i : bytes - 1 - i]} << (8 * i);
    return v;
  };
  const bool big = number(head + 2, 2) == 43;
  if (big && !source.readAt(8, head + 8, 8)) return false;
  const uint64_t directory = big ? number(head + 8, 8) : number(head + 4, 4);
  uint8_t count[8];
  if (!source.readAt(directory, count, big ? 8 : 2)) return false;
  // libtiff gives up on a directory of more entries than this, and so does this reader.
  const uint64_t entries = std::min<uint64_t>(number(count, big ? 8 : 2), 4096);
  const size_t entrySize = big ? 20 : 12;
  std::vector<uint8_t> table(static_cast<size_t>(entries) * entrySize);
  if (!source.readAt(saturatingAdd(directory, big ? 8 : 2), table.data(), table.size())) return false;
  bool haveWidth = false, haveHeight = false;
  for (size_t e = 0; e < entries; ++e) {
    const uint8_t* entry = &table[e * entrySize];
    const uint64_t tag = number(entry, 2), type = number(entry + 2, 2);
    const uint64_t values = big ? number(entry + 4, 8) : number(entry + 4, 4);
    const uint8_t* value = entry + (big ? 12 : 8);
    const int bytes = type == TIFF_SHORT ? 2 : type == TIFF_LONG ? 4 : type == TIFF_LONG8 && big ? 8 : 0;
    if ((tag != TIFFTAG_IMAGEWIDTH && tag != TIFFTAG_IMAGELENGTH) || values != 1 || bytes == 0) continue;
    (tag == TIFFTAG_IMAGEWIDTH ? width : height) = number(value, bytes);
    (tag == TIFFTAG_IMAGEWIDTH ? haveWidth : haveHeight) = true;
  }
  return haveWidth && haveHeight;
}

// Where the first directory's bytes end, with the values it stores out of line (the chunks'
// offsets and byte counts among them), each bounded by the file's size; 0 when it cannot be
// read. libtiff has read it already: what it gives is its own.
uint64_t directoryEnd(ImageSource& source, uint64_t directory, bool big, bool little) {
  const auto number = [little](const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{p[little ? i : bytes - 1 - i]} << (8 * i);
    return v;
  };
  uint8_t count[8];
  if (!source.readAt(directory, count, big ? 8 : 2)) return 0;
  const uint64_t entries = std::min<uint64_t>(number(count, big ? 8 : 2), 4096);
  const size_t entrySize = big ? 20 : 12;
  const uint64_t tableStart = saturatingAdd(directory, big ? 8 : 2);
  std::vector<uint8_t> table(static_cast<size_t>(entries) * entrySize);
  if (!source.readAt(tableStart, table.data(), table.size())) return 0;
  // The entries and the offset of the next directory.
  uint64_t end = saturatingAdd(tableStart, table.size() + (big ? 8 : 4));
  const size_t inEntry = big ? 8 : 4;
  for (size_t e = 0; e < entries; ++e) {
    const uint8_t* entry = &table[e * entrySize];
    const int typeBytes = TIFFDataWidth(static_cast<TIFFDataType>(number(entry + 2, 2)));
    const uint64_t values = big ? number(entry + 4, 8) : number(entry + 4, 4);
    const uint64_t bytes = saturatingMultiply(values, typeBytes > 0 ? static_cast<uint64_t>(typeBytes) : 0);
    if (bytes <= inEntry) continue;
    end = std::max(end, saturatingAdd(number(entry + (big ? 12 : 8), static_cast<int>(inEntry)), bytes));
  }
  return std::min(end, source.size());
}

// How stored samples become the 1 or 3 channels of a row.
enum class ColourModel { Gray, GrayInverted, Rgb, Palette, Cmyk };

struct PixelLayout {
  ColourModel model;
  uint16_t bits;             // per sample
  uint16_t samplesPerPixel;  // stored, extra samples included
  uint16_t colourSamples;    // the ones read: 1, 3 or 4
  bool separatePlanes;
  int channels;              // given to the sink
  int planesRead() const { return separatePlanes ? colourSamples : 1; }
  uint16_t samplesInPlane() const { return separatePlanes ? 1 : samplesPerPixel; }
};

// A sample as stored (an index for palettes), from a row of one plane.
inline uint32_t storedSample(const uint8_t* row, uint64_t index, uint16_t bits) {
  switch (bits) {
    case 8: return row[index];
    case 16: {
      uint16_t v;  // libtiff has already put 16-bit samples in native byte order
      std::memcpy(&v, row + 2 * index, 2);
      return v;
    }
    default: {
      const uint64_t bit = index * bits;
      return (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
    }
  }
}

// 1, 2, 4 bits scale exactly (255, 85, 17 per step); 16 bits keep their high byte.
inline uint8_t to8Bits(uint32_t sample, uint16_t bits) {
  switch (bits) {
    case 8: return static_cast<uint8_t>(sample);
    case 16: return static_cast<uint8_t>(sample >> 8);
    default: return static_cast<uint8_t>(sample * (255u / ((1u << bits) - 1)));
  }
}

// The colour map's 16-bit entries, kept by their high byte.
struct Palette {
  std::vector<uint8_t> red, green, blue;
};

// The columns the sink reads, in increasing order: its list, or every column when it gives
// none. Pixels are kept and converted by their index in this set.
class ReadColumns {
 public:
  ReadColumns(std::vector<uint32_t> list, uint32_t width)
      : every_(list.empty()), width_(width), list_(std::move(list)) {
    list_.erase(std::lower_bound(list_.begin(), list_.end(), width), list_.end());
  }
  bool every() const { return every_; }
  size_t count() const { return every_ ? width_ : list_.size(); }
  uint32_t operator[](size_t i) const { return every_ ? static_cast<uint32_t>(i) : list_[i]; }
  // The index of the first column at or after x.
  size_t firstAtOrAfter(uint64_t x) const {
    if (every_) return static_cast<size_t>(std::min<uint64_t>(x, width_));
    return static_cast<size_t>(std::lower_bound(list_.begin(), list_.end(), x) - list_.begin());
  }

 private:
  bool every_;
  uint32_t width_;
  std::vector<uint32_t> list_;
};

class PixelConverter {
 public:
  PixelConverter(const PixelLayout& layout, const Palette& palette) : layout_(layout), palette_(palette) {}

  // Converts the pixels of columns [first, end) of `columns`, from a decoded row whose first
  // pixel is column `left`, into `pixels` (channels bytes per column index). `plane` is the
  // plane the row belongs to when planes are separate, -1 when samples are interleaved.
  // With separate planes a pixel is built up plane after plane, in plane order.
  void convert(const uint8_t* row, uint64_t left, const ReadColumns& columns, size_t first, size_t end, int plane,
               uint8_t* pixels) const {
    const PixelLayout& l = layout_;
    for (size_t i = first; i < end; ++i) {
      const uint64_t x = columns[i] - left;
      uint8_t* pixel = pixels + i * l.channels;
      if (plane >= 0) {
        apply(plane, storedSample(row, x, l.bits), pixel);
      } else {
        for (int c = 0; c < l.colourSamples; ++c) apply(c, storedSample(row, x * l.samplesPerPixel + c, l.bits), pixel);
      }
    }
  }

 private:
  // Colour sample c of a pixel, applied to what the samples before it left there.
  void apply(int c, uint32_t sample, uint8_t* pixel) const {
    switch (layout_.model) {
      case ColourModel::Gray: pixel[0] = to8Bits(sample, layout_.bits); break;
      case ColourModel::GrayInverted: pixel[0] = static_cast<uint8_t>(255 - to8Bits(sample, layout_.bits)); break;
      case ColourModel::Rgb: pixel[c] = to8Bits(sample, layout_.bits); break;
      case ColourModel::Palette:
        pixel[0] = palette_.red[sample];
        pixel[1] = palette_.green[sample];
        pixel[2] = palette_.blue[sample];
        break;
      case ColourModel::Cmyk:
        // The inks first, as 255 - ink; black, which comes last, then scales all three.
        if (c < 3) {
          pixel[c] = static_cast<uint8_t>(255 - sample);
        } else {
          const uint32_t white = 255 - sample;
          for (int k = 0; k < 3; ++k) pixel[k] = static_cast<uint8_t>((pixel[k] * white + 127) / 255);
        }
        break;
    }
  }

  const PixelLayout& layout_;
  const Palette& palette_;
};

// Bytes of `count` samples of `bits` each, rounded up to whole bytes; kMax when it overflows.
uint64_t packedBytes(uint64_t count, uint16_t bits) {
  const uint64_t totalBits = saturatingMultiply(count, bits);
  return totalBits == kMax ? kMax : totalBits / 8 + (totalBits % 8 != 0);
}

// How the image is cut into strips or tiles. A strip is a chunk as wide as the image; both
// are decoded whole, one plane at a time when planes are separate.
struct ChunkGrid {
  bool tiled = false;
  uint32_t width = 0, height = 0;  // of one chunk; the last ones may reach past the image
  uint64_t across = 0, down = 0;   // chunks in a row and in a column of one plane
  uint64_t rowBytes = 0;           // one decoded row of a chunk
  uint64_t bytes = 0;              // one decoded chunk
};

// The stored bytes of the chunks read, as the header gives them, each counted up to the
// size of the file: libtiff cannot read more of a chunk than the file holds.
struct StoredBytes {
  uint64_t largest = 0;
  uint64_t total = 0;
};

bool isFax(uint16_t compression) {
  return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
         compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

class RgbaImage {
 public:
  ~RgbaImage() {
    if (begun_) TIFFRGBAImageEnd(&image_);
  }
  bool begin(TIFF* tiff) {
    char message[1024];
    begun_ = TIFFRGBAImageBegin(&image_, tiff, 1, message) == 1;
    return begun_;
  }
  TIFFRGBAImage& get() { return image_; }

 private:
  TIFFRGBAImage image_{};
  bool begun_ = false;
};

class TiffDecoder {
 public:
  TiffDecoder() = default;
  ~TiffDecoder() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
    if (options_ != nullptr) TIFFOpenOptionsFree(options_);
  }
  TiffDecoder(const TiffDecoder&) = delete;
  TiffDecoder& operator=(const TiffDecoder&) = delete;

  DecodeStatus decode(ImageSource& source, RowSink& sink);

 private:
  bool open();
  DecodeStatus openFailure() const;
  // Why a read failed; `endMet` when the source met the end of the data during it.
  DecodeStatus readFailure(bool endMet) const;
  DecodeStatus readLayout(PixelLayout& layout);
  bool readPalette(uint16_t bits);
  DecodeStatus cutIntoChunks(const PixelLayout& layout, ChunkGrid& grid) const;
  StoredBytes storedBytes(const ChunkGrid& grid, int planes) const;
  // What libtiff holds while it decodes chunks of this grid: the stored bytes of one, which
  // it reads whole, the codec's state, and its arrays of chunk offsets and sizes.
  uint64_t libraryBytes(const ChunkGrid& grid, uint16_t samplesInPlane, const StoredBytes& stored) const;
  // Decoding `chunks` chunks of `rows` rows in all: their bytes and the costs above.
  uint64_t work(const ChunkGrid& grid, uint64_t chunks, uint64_t rows, const StoredBytes& stored) const;
  // Chunk `index`, which holds `rows` rows of the image, decoded whole into `buffer`.
  DecodeStatus readChunk(const ChunkGrid& grid, uint32_t index, uint32_t rows, uint8_t* buffer);
  DecodeStatus readChunks(const PixelLayout& layout, const ChunkGrid& grid, uint64_t heldBefore, RowSink& sink);
  DecodeStatus readThroughRgba(RowSink& sink);
  // Where the bytes of the image end: its directory, the values it points at, its chunks.
  uint64_t imageEnd() const;

  ImageSource* source_ = nullptr;
  TIFFOpenOptions* options_ = nullptr;
  TIFF* tiff_ = nullptr;
  TiffMessages messages_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint16_t compression_ = COMPRESSION_NONE;
  Palette palette_;
};

bool TiffDecoder::open() {
  options_ = TIFFOpenOptionsAlloc();
  if (options_ == nullptr) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(options_, onError, &messages_);
  TIFFOpenOptionsSetWarningHandlerExtR(options_, onWarning, &messages_);
  // No single buffer of libtiff's may pass the whole budget, should a size escape the
  // checks below.
  const uint64_t limit = std::min<uint64_t>(source_->budget().memory, std::numeric_limits<tmsize_t>::max());
  TIFFOpenOptionsSetMaxSingleMemAlloc(options_, static_cast<tmsize_t>(limit));
  // "m": the file is never mapped; it may be an in-memory stream.
  tiff_ = TIFFClientOpenExt("image", "rm", source_, readFile, refuseWrite, seekFile, keepFileOpen, sizeOfFile,
                            refuseMap, unmapNothing, options_);
  return tiff_ != nullptr && !messages_.errorSeen;
}

DecodeStatus TiffDecoder::openFailure() const {
  if (options_ == nullptr || messages_.memoryLimitMet) return DecodeStatus::OverBudget;
  DecodeStatus status = readFailure(source_->reachedEnd());
  uint64_t width = 0, height = 0;
  if (statedSize(*source_, width, height) && !sizeWithinLimits(width, height)) status = DecodeStatus::TooLarge;
  return status;
}

DecodeStatus TiffDecoder::readFailure(bool endMet) const {
  if (messages_.memoryLimitMet || source_->overReadBudget()) return DecodeStatus::OverBudget;
  if (source_->status() != DecodeStatus::Ok) return source_->status();
  return endMet ? DecodeStatus::Truncated : DecodeStatus::Corrupt;
}

bool TiffDecoder::readPalette(uint16_t bits) {
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (TIFFGetField(tiff_, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || red == nullptr || green == nullptr ||
      blue == nullptr) {
    return false;
  }
  const size_t entries = size_t{1} << bits;
  palette_.red.resize(entries);
  palette_.green.resize(entries);
  palette_.blue.resize(entries);
  for (size_t i = 0; i < entries; ++i) {
    palette_.red[i] = static_cast<uint8_t>(red[i] >> 8);
    palette_.green[i] = static_cast<uint8_t>(green[i] >> 8);
    palette_.blue[i] = static_cast<uint8_t>(blue[i] >> 8);
  }
  return true;
}

DecodeStatus TiffDecoder::readLayout(PixelLayout& layout) {
  uint16_t bits = 0, samplesPerPixel = 0, sampleFormat = 0, planar = 0, photometric = 0;
  if (TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits) != 1 ||
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel) != 1 ||
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLEFORMAT, &sampleFormat) != 1 ||
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar) != 1 ||
      TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    return DecodeStatus::Corrupt;
  }
  if (bits == 0 || samplesPerPixel == 0) return DecodeStatus::Corrupt;
  if (sampleFormat != SAMPLEFORMAT_UINT) return DecodeStatus::Unsupported;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return DecodeStatus::Unsupported;
  layout.bits = bits;
  layout.samplesPerPixel = samplesPerPixel;
  layout.separatePlanes = planar == PLANARCONFIG_SEPARATE;
  if (!layout.separatePlanes && planar != PLANARCONFIG_CONTIG) return DecodeStatus::Corrupt;

  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      layout.model = photometric == PHOTOMETRIC_MINISBLACK ? ColourModel::Gray : ColourModel::GrayInverted;
      layout.colourSamples = 1;
      break;
    case PHOTOMETRIC_RGB:
      layout.model = ColourModel::Rgb;
      layout.colourSamples = 3;
      break;
    case PHOTOMETRIC_PALETTE:
      layout.model = ColourModel::Palette;
      layout.colourSamples = 1;
      if (!readPalette(bits)) return DecodeStatus::Corrupt;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkSet = 0;
      if (TIFFGetFieldDefaulted(tiff_, TIFFTAG_INKSET, &inkSet) != 1 || inkSet != INKSET_CMYK || bits != 8) {
        return DecodeStatus::Unsupported;
      }
      layout.model = ColourModel::Cmyk;
      layout.colourSamples = 4;
      break;
    }
    case PHOTOMETRIC_YCBCR:
      // Only JPEG-compressed YCbCr is read, and libjpeg converts it to RGB.
      if (compression_ != COMPRESSION_JPEG || layout.separatePlanes || bits != 8 || samplesPerPixel != 3) {
        return DecodeStatus::Unsupported;
      }
      if (TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) return DecodeStatus::Corrupt;
      layout.model = ColourModel::Rgb;
      layout.colourSamples = 3;
      break;
    default:
      return DecodeStatus::Unsupported;
  }
  if (samplesPerPixel < layout.colourSamples) return DecodeStatus::Corrupt;
  layout.channels = layout.colourSamples == 1 && layout.model != ColourModel::Palette ? 1 : 3;
  return DecodeStatus::Ok;
}

DecodeStatus TiffDecoder::cutIntoChunks(const PixelLayout& layout, ChunkGrid& grid) const {
  grid.tiled = TIFFIsTiled(tiff_) != 0;
  if (grid.tiled) {
    if (TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &grid.width) != 1 ||
        TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &grid.height) != 1 || grid.width == 0 || grid.height == 0) {
      return DecodeStatus::Corrupt;
    }
  } else {
    grid.width = width_;
    if (TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &grid.height) != 1 || grid.height == 0) {
      return DecodeStatus::Corrupt;
    }
    grid.height = std::min(grid.height, height_);
  }
  grid.across = (uint64_t{width_} + grid.width - 1) / grid.width;
  grid.down = (uint64_t{height_} + grid.height - 1) / grid.height;
  // Any size past the budget will be refused; kMax stands for one that overflows.
  grid.rowBytes = packedBytes(saturatingMultiply(grid.width, layout.samplesInPlane()), layout.bits);
  grid.bytes = saturatingMultiply(grid.rowBytes, grid.height);
  return DecodeStatus::Ok;
}

StoredBytes TiffDecoder::storedBytes(const ChunkGrid& grid, int planes) const {
  StoredBytes stored;
  const uint64_t chunks = grid.tiled ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_);
  const uint64_t perPlane = grid.across * grid.down;
  const uint64_t read = std::min(saturatingMultiply(perPlane, planes), chunks);
  for (uint64_t index = 0; index < read; ++index) {
    const uint64_t bytes = std::min(TIFFGetStrileByteCount(tiff_, static_cast<uint32_t>(index)), source_->size());
    stored.largest = std::max(stored.largest, bytes);
    stored.total = saturatingAdd(stored.total, bytes);
  }
  return stored;
}

uint64_t TiffDecoder::libraryBytes(const ChunkGrid& grid, uint16_t samplesInPlane, const StoredBytes& stored) const {
  const uint64_t chunks = grid.tiled ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_);
  uint64_t held = saturatingAdd(kCodecStateBytes, saturatingMultiply(chunks, 2 * sizeof(uint64_t)));
  if (compression_ == COMPRESSION_JPEG || compression_ == COMPRESSION_OJPEG) {
    held = saturatingAdd(held, saturatingMultiply(saturatingMultiply(grid.width, samplesInPlane), kJpegBufferRows));
  }
  // Uncompressed data go straight from the file into the caller's buffer.
  if (compression_ == COMPRESSION_NONE) return held;
  uint64_t raw = stored.largest;
  if (raw > kRawTrimFloor) raw = std::min(raw, saturatingAdd(saturatingMultiply(grid.bytes, 10), 4096));
  return saturatingAdd(held, raw);
}

uint64_t TiffDecoder::work(const ChunkGrid& grid, uint64_t chunks, uint64_t rows, const StoredBytes& stored) const {
  uint64_t total = saturatingMultiply(rows, saturatingAdd(grid.rowBytes, kWorkPerRow));
  total = saturatingAdd(total, saturatingMultiply(chunks, kWorkPerChunk));
  if (isFax(compression_)) total = saturatingAdd(total, saturatingMultiply(stored.total, kWorkPerFaxByte));
  return total;
}

DecodeStatus TiffDecoder::readChunk(const ChunkGrid& grid, uint32_t index, uint32_t rows, uint8_t* buffer) {
  // Uncompressed data are copied from the chunk's offset as long as the chunk should be,
  // whatever its byte count says: a count short of the rows would bring in the bytes that
  // follow it (the next plane, say) as pixels.
  const uint64_t needed = saturatingMultiply(rows, grid.rowBytes);
  if (compression_ == COMPRESSION_NONE && TIFFGetStrileByteCount(tiff_, index) < needed) {
    return DecodeStatus::Truncated;
  }
  // A codec may stop part way without failing (a fax strip damaged near its end), leaving
  // the rest of the buffer as it was: those rows are zero, whatever came before.
  std::memset(buffer, 0, static_cast<size_t>(grid.bytes));
  messages_.errorSeen = false;
  const bool endMetBefore = source_->reachedEnd();
  const tmsize_t size = static_cast<tmsize_t>(grid.bytes);
  messages_.warningLevel = Damage::Error;
  const tmsize_t got = grid.tiled ? TIFFReadEncodedTile(tiff_, index, buffer, size)
                                  : TIFFReadEncodedStrip(tiff_, index, buffer, size);
  messages_.warningLevel = Damage::Warning;
  if (got >= 0 && !messages_.errorSeen) {
    // Fewer bytes than the rows need: the data end before the chunk does.
    if (static_cast<uint64_t>(got) < needed) return DecodeStatus::Truncated;
    return DecodeStatus::Ok;
  }
  const uint64_t end = saturatingAdd(TIFFGetStrileOffset(tiff_, index), TIFFGetStrileByteCount(tiff_, index));
  return readFailure((!endMetBefore && source_->reachedEnd()) || end > source_->size());
}

DecodeStatus TiffDecoder::readChunks(const PixelLayout& layout, const ChunkGrid& grid, uint64_t heldBefore,
                                     RowSink& sink) {
  const uint64_t memory = source_->budget().memory;
  const int planes = layout.planesRead();
  const ReadColumns columns(sink.columnsRead(), width_);
  const uint64_t pixelBytes = saturatingMultiply(columns.count(), layout.channels);
  // Only a sink that reads some columns needs a whole row put together for it.
  uint64_t held = saturatingAdd(heldBefore, columns.every() ? 0 : saturatingMultiply(uint64_t{width_}, layout.channels));
  held = saturatingAdd(held, saturatingMultiply(columns.count(), sizeof(uint32_t)));

  // The wanted rows, and the most of them that one band holds: those are kept.
  const auto keptBytes = [&](size_t wantedRows, size_t keptRows) {
    return saturatingAdd(held, saturatingAdd(saturatingMultiply(wantedRows, sizeof(uint32_t)), saturatingMultiply(keptRows, pixelBytes)));
  };
  std::vector<uint32_t> wanted;
  size_t keptRows = 0;
  for (uint32_t y = sink.nextWantedRow(0), bandEnd = 0, inBand = 0; y < height_; y = sink.nextWantedRow(y + 1)) {
    if (y >= bandEnd) {
      bandEnd = static_cast<uint32_t>(std::min<uint64_t>((y / grid.height + 1) * uint64_t{grid.height}, height_));
      inBand = 0;
    }
    keptRows = std::max<size_t>(keptRows, ++inBand);
    wanted.push_back(y);
    if (keptBytes(wanted.size(), keptRows) > memory) return DecodeStatus::OverBudget;
  }
  if (keptBytes(wanted.size(), keptRows) > memory) return DecodeStatus::OverBudget;

  const std::unique_ptr<uint8_t[]> chunk(new uint8_t[static_cast<size_t>(grid.bytes)]);
  std::vector<uint8_t> kept(static_cast<size_t>(keptRows * pixelBytes));
  std::vector<uint8_t> row(columns.every() ? 0 : static_cast<size_t>(width_) * layout.channels);
  const PixelConverter converter(layout, palette_);
  size_t next = 0;  // the first wanted row not yet delivered
  for (uint64_t band = 0; band < grid.down; ++band) {
    const uint32_t top = static_cast<uint32_t>(band * grid.height);
    const uint32_t bottom = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{top} + grid.height, height_));
    const size_t first = next;
    while (next < wanted.size() && wanted[next] < bottom) ++next;
    for (int plane = 0; plane < planes; ++plane) {
      for (uint64_t across = 0; across < grid.across; ++across) {
        const uint32_t left = static_cast<uint32_t>(across * grid.width);
        const uint16_t sample = static_cast<uint16_t>(plane);
        const uint32_t index =
            grid.tiled ? TIFFComputeTile(tiff_, left, top, 0, sample) : TIFFComputeStrip(tiff_, top, sample);
        // Tiles are stored whole, past the image's bottom edge too; a strip holds its own rows.
        const DecodeStatus status = readChunk(grid, index, grid.tiled ? grid.height : bottom - top, chunk.get());
        if (status != DecodeStatus::Ok) return status;
        const size_t from = columns.firstAtOrAfter(left);
        const size_t to = columns.firstAtOrAfter(uint64_t{left} + grid.width);
        for (size_t k = first; k < next; ++k) {
          converter.convert(&chunk[(wanted[k] - top) * grid.rowBytes], left, columns, from, to,
                            layout.separatePlanes ? plane : -1, &kept[(k - first) * pixelBytes]);
        }
      }
    }
    for (size_t k = first; k < next; ++k) {
      const uint8_t* pixels = &kept[(k - first) * pixelBytes];
      if (!columns.every()) {
        for (size_t i = 0; i < columns.count(); ++i) {
          std::memcpy(&row[size_t{columns[i]} * layout.channels], pixels + i * layout.channels, layout.channels);
        }
        pixels = row.data();
      }
      sink.putRow(wanted[k], pixels);
    }
  }
  return DecodeStatus::Ok;
}

// Old-style JPEG: libtiff's RGBA reader, one strip or row of tiles at a time, rows kept in
// the order they are stored whatever the Orientation tag says.
DecodeStatus TiffDecoder::readThroughRgba(RowSink& sink) {
  ChunkGrid grid;
  grid.tiled = TIFFIsTiled(tiff_) != 0;
  grid.width = width_;
  const bool cut = grid.tiled ? TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &grid.width) == 1 &&
                                    TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &grid.height) == 1
                              : TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &grid.height) == 1;
  uint16_t samplesPerPixel = 0;
  if (!cut || TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel) != 1 || grid.width == 0 ||
      grid.height == 0) {
    return DecodeStatus::Corrupt;
  }
  const uint32_t bandHeight = std::min(grid.height, height_);
  if (!grid.tiled) grid.height = bandHeight;
  grid.across = (uint64_t{width_} + grid.width - 1) / grid.width;
  grid.down = (uint64_t{height_} + bandHeight - 1) / bandHeight;
  // What libtiff's reader allocates for one strip or tile, the size these give.
  grid.bytes = grid.tiled ? TIFFTileSize64(tiff_) : TIFFStripSize64(tiff_);
  if (grid.bytes == 0) return DecodeStatus::Corrupt;
  grid.rowBytes = grid.bytes / grid.height;

  // The reader's strip or tile buffer and a band of RGBA pixels, ours, held together; and
  // the work of decoding every chunk, then converting every pixel from RGBA.
  const StoredBytes stored = storedBytes(grid, 1);
  const uint64_t raster = saturatingMultiply(saturatingMultiply(width_, bandHeight), sizeof(uint32_t));
  uint64_t memory = saturatingAdd(raster, saturatingMultiply(width_, 3));
  memory = saturatingAdd(memory, saturatingAdd(grid.bytes, libraryBytes(grid, samplesPerPixel, stored)));
  const uint64_t chunks = saturatingMultiply(grid.across, grid.down);
  uint64_t total = work(grid, chunks, saturatingMultiply(chunks, grid.height), stored);
  total = saturatingAdd(total, saturatingMultiply(saturatingMultiply(width_, height_), sizeof(uint32_t)));
  if (memory > source_->budget().memory || total > source_->budget().work) return DecodeStatus::OverBudget;

  RgbaImage rgba;
  messages_.errorSeen = false;
  const bool endMetBefore = source_->reachedEnd();
  if (!rgba.begin(tiff_) || messages_.errorSeen) return readFailure(!endMetBefore && source_->reachedEnd());
  TIFFRGBAImage& image = rgba.get();
  if (image.width != width_ || image.height != height_) return DecodeStatus::Corrupt;
  image.req_orientation = image.orientation;
  const DecodeStatus begun = beginImage(sink, width_, height_, 3);
  if (begun != DecodeStatus::Ok) return begun;

  const std::unique_ptr<uint32_t[]> pixels(new uint32_t[static_cast<size_t>(width_) * bandHeight]);
  std::vector<uint8_t> rgb(static_cast<size_t>(width_) * 3);
  for (uint32_t top = 0; top < height_; top += bandHeight) {
    const uint32_t rows = std::min(bandHeight, height_ - top);
    image.row_offset = static_cast<int>(top);
    image.col_offset = 0;
    messages_.errorSeen = false;
    const bool endMet = source_->reachedEnd();
    messages_.warningLevel = Damage::Error;
    const int got = TIFFRGBAImageGet(&image, pixels.get(), width_, rows);
    messages_.warningLevel = Damage::Warning;
    if (got != 1 || messages_.errorSeen) {
      return readFailure(!endMet && source_->reachedEnd());
    }
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t y = top + r;
      if (sink.nextWantedRow(y) != y) continue;
      const uint32_t* pixel = &pixels[static_cast<size_t>(r) * width_];
      for (uint32_t x = 0; x < width_; ++x) {
        rgb[3 * x] = static_cast<uint8_t>(TIFFGetR(pixel[x]));
        rgb[3 * x + 1] = static_cast<uint8_t>(TIFFGetG(pixel[x]));
        rgb[3 * x + 2] = static_cast<uint8_t>(TIFFGetB(pixel[x]));
      }
      sink.putRow(y, rgb.data());
    }
    if (height_ - top <= bandHeight) break;
  }
  return DecodeStatus::Ok;
}

uint64_t TiffDecoder::imageEnd() const {
  uint8_t head[4];
  if (!source_->readAt(0, head, sizeof head)) return 0;
  uint64_t end = directoryEnd(*source_, TIFFCurrentDirOffset(tiff_), TIFFIsBigTIFF(tiff_) != 0, head[0] == 'I');
  const uint64_t chunks = TIFFIsTiled(tiff_) ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_);
  for (uint64_t index = 0; index < chunks; ++index) {
    const uint32_t i = static_cast<uint32_t>(index);
    end = std::max(end, saturatingAdd(TIFFGetStrileOffset(tiff_, i), TIFFGetStrileByteCount(tiff_, i)));
  }
  return std::min(end, source_->size());
}

DecodeStatus TiffDecoder::decode(ImageSource& source, RowSink& sink) {
  source_ = &source;
  messages_.sink = &sink;
  source.setAllowances(kTiffAllowances.memory, kTiffAllowances.work);
  if (!open()) return openFailure();
  // The first directory and what it points at are the image; other directories, and bytes
  // nothing points at, buy no budget.
  const uint64_t start = source.position();
  source.limitBudgetToImage(imageEnd());
  source.seek(start);
  if (TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width_) != 1 ||
      TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height_) != 1) {
    return DecodeStatus::Corrupt;
  }
  if (!sizeWithinLimits(width_, height_)) return DecodeStatus::TooLarge;
  if (TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression_) != 1) return DecodeStatus::Corrupt;
  if (TIFFIsCODECConfigured(compression_) != 1) return DecodeStatus::Unsupported;
  if (compression_ == COMPRESSION_OJPEG) {
    source.setAllowances(kOldJpegTiffAllowances.memory, kOldJpegTiffAllowances.work);
    return readThroughRgba(sink);
  }

  PixelLayout layout{};
  const DecodeStatus laidOut = readLayout(layout);
  if (laidOut != DecodeStatus::Ok) return laidOut;
  ChunkGrid grid;
  const DecodeStatus cut = cutIntoChunks(layout, grid);
  if (cut != DecodeStatus::Ok) return cut;

  // From the header, before any buffer exists: the chunk buffer and libtiff's own, then the
  // work of decoding every chunk of every plane read.
  const int planes = layout.planesRead();
  const StoredBytes stored = storedBytes(grid, planes);
  const uint64_t held = saturatingAdd(grid.bytes, libraryBytes(grid, layout.samplesInPlane(), stored));
  const uint64_t chunks = saturatingMultiply(saturatingMultiply(grid.across, grid.down), planes);
  const uint64_t rows = grid.tiled ? saturatingMultiply(chunks, grid.height) : saturatingMultiply(height_, planes);
  if (held > source.budget().memory || work(grid, chunks, rows, stored) > source.budget().work) {
    return DecodeStatus::OverBudget;
  }

  // libtiff must see the chunks as cut here, or the reads would not fill the buffer as laid out.
  const uint64_t chunksStored = grid.tiled ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_);
  const uint64_t planesStored = layout.separatePlanes ? layout.samplesPerPixel : 1;
  if (chunksStored < saturatingMultiply(grid.across * grid.down, planesStored) ||
      grid.rowBytes != (grid.tiled ? TIFFTileRowSize64(tiff_) : TIFFScanlineSize64(tiff_)) ||
      grid.bytes != (grid.tiled ? TIFFTileSize64(tiff_) : TIFFStripSize64(tiff_))) {
    return DecodeStatus::Corrupt;
  }
  const DecodeStatus begun = beginImage(sink, width_, height_, layout.channels);
  if (begun != DecodeStatus::Ok) return begun;
  return readChunks(layout, grid, held, sink);
}

}  // namespace

DecodeStatus decodeTiff(ImageSource& source, RowSink& sink) {
  TiffDecoder decoder;
  return decoder.decode(source, sink);
}

}  // namespace glimmark
