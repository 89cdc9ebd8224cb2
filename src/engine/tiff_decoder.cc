// TIFF through libtiff: the first directory, classic or BigTIFF, strips or tiles, either
// planar configuration, brought to 8-bit gray or RGB by this file's own rules rather than
// by libtiff's RGBA reader, which rounds 16-bit samples and un-premultiplies alpha. Only
// old-style JPEG goes through the RGBA reader, since its colour conversion lives there.
//
// Memory stays near one row: stripped images are read a scanline at a time (separate
// planes one plane after the other, keeping only the rows the sink wants), tiled images
// one row of tiles at a time, old-style JPEG one strip or row of tiles at a time. Every
// row is decoded, wanted or not, so that damage anywhere in the image is noticed.
//
// libtiff's messages go to handlers attached to this handle alone: errors are recorded
// and make the image unreadable, warnings are dropped, and nothing reaches stderr.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "decoder.h"

namespace glimmark {

bool isTiff(const uint8_t* head, size_t size) {
  return size >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0 ||
                       std::memcmp(head, "II+\0", 4) == 0 || std::memcmp(head, "MM\0+", 4) == 0);
}

namespace {

// A compressed strip can describe a row of any width in a few bytes, and a row takes up to
// 16 bytes a pixel of buffers here (the stored samples, then RGB).
constexpr uint64_t kRowBufferBytesPerPixel = 16;

struct TiffMessages {
  bool errorSeen = false;
};

int onError(TIFF*, void* messages, const char*, const char*, va_list) {
  static_cast<TiffMessages*>(messages)->errorSeen = true;
  return 1;  // handled: the process-wide handler must not print it
}
int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The client procedures over the caller's ImageSource.
ImageSource& sourceOf(thandle_t handle) { return *static_cast<ImageSource*>(handle); }

tmsize_t readFile(thandle_t handle, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  return static_cast<tmsize_t>(sourceOf(handle).read(buffer, static_cast<size_t>(size)));
}
tmsize_t refuseWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekFile(thandle_t handle, toff_t offset, int whence) {
  ImageSource& source = sourceOf(handle);
  // libtiff passes negative offsets for SEEK_CUR and SEEK_END as their two's complement.
  const uint64_t base = whence == SEEK_CUR ? source.position() : whence == SEEK_END ? source.size() : 0;
  const uint64_t target = base + static_cast<uint64_t>(offset);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  if (target > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<toff_t>(-1);
  source.seek(target);
  return static_cast<toff_t>(target);
}
int keepFileOpen(thandle_t) { return 0; }
toff_t sizeOfFile(thandle_t handle) { return static_cast<toff_t>(sourceOf(handle).size()); }
int refuseMap(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

// How stored samples become the 1 or 3 channels of a row.
enum class ColourModel { Gray, GrayInverted, Rgb, Palette, Cmyk };

struct PixelLayout {
  ColourModel model;
  uint16_t bits;            // per sample
  uint16_t samplesPerPixel;  // stored, extra samples included
  uint16_t colourSamples;   // the ones read: 1, 3 or 4
  bool separatePlanes;
  int channels;             // given to the sink
};

// A sample as stored (an index for palettes), from a row of one plane.
inline uint32_t storedSample(const uint8_t* row, size_t index, uint16_t bits) {
  switch (bits) {
    case 8: return row[index];
    case 16: {
      uint16_t v;  // libtiff has already put 16-bit samples in native byte order
      std::memcpy(&v, row + 2 * index, 2);
      return v;
    }
    default: {
      const size_t bit = index * bits;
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

class PixelConverter {
 public:
  PixelConverter(const PixelLayout& layout, const Palette& palette, uint32_t width)
      : layout_(layout), palette_(palette), width_(width), out_(static_cast<size_t>(width) * layout.channels) {}

  // planes[c]: the row of plane c (separate planes), or planes[0] the interleaved row.
  const uint8_t* convert(const uint8_t* const* planes) {
    const PixelLayout& l = layout_;
    const size_t stride = l.separatePlanes ? 1 : l.samplesPerPixel;
    auto sample = [&](uint32_t x, int c) {
      return l.separatePlanes ? storedSample(planes[c], x, l.bits) : storedSample(planes[0], x * stride + c, l.bits);
    };
    uint8_t* out = out_.data();
    for (uint32_t x = 0; x < width_; ++x) {
      switch (l.model) {
        case ColourModel::Gray: out[x] = to8Bits(sample(x, 0), l.bits); break;
        case ColourModel::GrayInverted: out[x] = static_cast<uint8_t>(255 - to8Bits(sample(x, 0), l.bits)); break;
        case ColourModel::Rgb:
          for (int c = 0; c < 3; ++c) out[3 * x + c] = to8Bits(sample(x, c), l.bits);
          break;
        case ColourModel::Palette: {
          const uint32_t index = sample(x, 0);
          out[3 * x] = palette_.red[index];
          out[3 * x + 1] = palette_.green[index];
          out[3 * x + 2] = palette_.blue[index];
          break;
        }
        case ColourModel::Cmyk: {
          const uint32_t white = 255 - sample(x, 3);
          for (int c = 0; c < 3; ++c) {
            out[3 * x + c] = static_cast<uint8_t>(((255 - sample(x, c)) * white + 127) / 255);
          }
          break;
        }
      }
    }
    return out_.data();
  }

 private:
  const PixelLayout& layout_;
  const Palette& palette_;
  uint32_t width_;
  std::vector<uint8_t> out_;
};

// Bytes of `count` samples of `bits` each, rounded up to whole bytes; 0 when it overflows.
uint64_t packedBytes(uint64_t count, uint16_t bits) {
  if (count > std::numeric_limits<uint64_t>::max() / 16) return 0;
  return (count * bits + 7) / 8;
}

// Pixel memory is left uninitialised and written only as libtiff decodes into it, so a
// header that claims a large image in a small file costs address space, not memory.
template <typename T>
std::unique_ptr<T[]> pixelBuffer(size_t count) {
  return std::unique_ptr<T[]>(new T[count]);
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
  bool ok() const { return !messages_.errorSeen; }
  // Why libtiff failed: the data ended, or they broke its rules.
  DecodeStatus failure() const { return source_->reachedEnd() ? DecodeStatus::Truncated : DecodeStatus::Corrupt; }
  bool open(ImageSource& source);
  DecodeStatus readLayout(PixelLayout& layout);
  bool readPalette(uint16_t bits);
  DecodeStatus readStrips(const PixelLayout& layout, RowSink& sink);
  DecodeStatus readTiles(const PixelLayout& layout, RowSink& sink);
  DecodeStatus readThroughRgba(RowSink& sink);

  ImageSource* source_ = nullptr;

  TIFFOpenOptions* options_ = nullptr;
  TIFF* tiff_ = nullptr;
  TiffMessages messages_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  Palette palette_;
};

bool TiffDecoder::open(ImageSource& source) {
  source_ = &source;
  options_ = TIFFOpenOptionsAlloc();
  if (options_ == nullptr) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(options_, onError, &messages_);
  TIFFOpenOptionsSetWarningHandlerExtR(options_, onWarning, nullptr);
  // "m": the file is never mapped; it may be an in-memory stream.
  tiff_ = TIFFClientOpenExt("image", "rm", &source, readFile, refuseWrite, seekFile, keepFileOpen, sizeOfFile,
                            refuseMap, unmapNothing, options_);
  return tiff_ != nullptr && ok();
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
  uint16_t bits = 0, samplesPerPixel = 0, sampleFormat = 0, planar = 0, photometric = 0, compression = 0;
  if (TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits) != 1 ||
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel) != 1 ||
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLEFORMAT, &sampleFormat) != 1 ||
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar) != 1 ||
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression) != 1 ||
      TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    return DecodeStatus::Corrupt;
  }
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
      if (compression != COMPRESSION_JPEG || layout.separatePlanes || bits != 8 || samplesPerPixel != 3) {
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
  return ok() ? DecodeStatus::Ok : failure();
}

DecodeStatus TiffDecoder::readStrips(const PixelLayout& layout, RowSink& sink) {
  const uint64_t samplesPerRow = static_cast<uint64_t>(width_) * (layout.separatePlanes ? 1 : layout.samplesPerPixel);
  const uint64_t rowBytes = packedBytes(samplesPerRow, layout.bits);
  if (rowBytes == 0 || rowBytes != TIFFScanlineSize64(tiff_) || rowBytes > std::numeric_limits<size_t>::max()) {
    return DecodeStatus::Corrupt;
  }
  std::vector<uint8_t> scanline(static_cast<size_t>(rowBytes));
  PixelConverter converter(layout, palette_, width_);

  if (!layout.separatePlanes) {
    const uint8_t* planes[1] = {scanline.data()};
    for (uint32_t y = 0; y < height_; ++y) {
      if (TIFFReadScanline(tiff_, scanline.data(), y, 0) < 0 || !ok()) return failure();
      if (sink.nextWantedRow(y) == y) sink.putRow(y, converter.convert(planes));
    }
    return DecodeStatus::Ok;
  }

  // Plane by plane, so that each strip is decoded once; the wanted rows of every plane are
  // kept until the last plane is read.
  std::vector<uint32_t> wanted;
  for (uint32_t y = sink.nextWantedRow(0); y < height_; y = sink.nextWantedRow(y + 1)) wanted.push_back(y);
  const size_t planeCount = layout.colourSamples;
  const auto kept = pixelBuffer<uint8_t>(planeCount * wanted.size() * static_cast<size_t>(rowBytes));
  auto keptRow = [&](size_t plane, size_t k) { return &kept[(plane * wanted.size() + k) * rowBytes]; };
  for (uint16_t plane = 0; plane < planeCount; ++plane) {
    size_t next = 0;
    for (uint32_t y = 0; y < height_; ++y) {
      if (TIFFReadScanline(tiff_, scanline.data(), y, plane) < 0 || !ok()) return failure();
      if (next < wanted.size() && wanted[next] == y) std::memcpy(keptRow(plane, next++), scanline.data(), rowBytes);
    }
  }
  const uint8_t* planes[4] = {};
  for (size_t k = 0; k < wanted.size(); ++k) {
    for (size_t plane = 0; plane < planeCount; ++plane) planes[plane] = keptRow(plane, k);
    sink.putRow(wanted[k], converter.convert(planes));
  }
  return DecodeStatus::Ok;
}

DecodeStatus TiffDecoder::readTiles(const PixelLayout& layout, RowSink& sink) {
  uint32_t tileWidth = 0, tileHeight = 0;
  if (TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tileWidth) != 1 ||
      TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tileHeight) != 1 || tileWidth == 0 || tileHeight == 0) {
    return DecodeStatus::Corrupt;
  }
  const uint64_t tilesAcross = (static_cast<uint64_t>(width_) + tileWidth - 1) / tileWidth;
  const uint64_t samplesPerPixel = layout.separatePlanes ? 1 : layout.samplesPerPixel;
  // Tile rows are laid side by side into rows of the band, so each must end on a byte.
  if ((static_cast<uint64_t>(tileWidth) * samplesPerPixel * layout.bits) % 8 != 0) return DecodeStatus::Corrupt;
  const uint64_t tileRowBytes = packedBytes(static_cast<uint64_t>(tileWidth) * samplesPerPixel, layout.bits);
  uint64_t tilePixels = 0, bandPixels = 0, tileBytes = 0, bandRowBytes = 0, bandBytes = 0;
  // A row of tiles may hold no more pixels than the largest image allowed.
  if (!multiplyWithin(tileWidth, tileHeight, kMaxPixels, tilePixels) ||
      !multiplyWithin(tilesAcross * tileWidth, tileHeight, kMaxPixels, bandPixels) ||
      !multiplyWithin(tileRowBytes, tileHeight, std::numeric_limits<size_t>::max(), tileBytes) ||
      !multiplyWithin(tileRowBytes, tilesAcross, std::numeric_limits<size_t>::max(), bandRowBytes) ||
      !multiplyWithin(bandRowBytes, tileHeight, std::numeric_limits<size_t>::max() / 4, bandBytes)) {
    return DecodeStatus::Corrupt;
  }
  if (tileRowBytes != TIFFTileRowSize64(tiff_) || tileBytes != TIFFTileSize64(tiff_)) return DecodeStatus::Corrupt;

  const size_t planeCount = layout.separatePlanes ? layout.colourSamples : 1;
  const auto tile = pixelBuffer<uint8_t>(static_cast<size_t>(tileBytes));
  const auto band = pixelBuffer<uint8_t>(planeCount * static_cast<size_t>(bandBytes));
  PixelConverter converter(layout, palette_, width_);
  const uint8_t* planes[4] = {};
  for (uint32_t top = 0; top < height_; top += tileHeight) {
    for (uint16_t plane = 0; plane < planeCount; ++plane) {
      uint8_t* bandPlane = &band[plane * bandBytes];
      for (uint64_t across = 0; across < tilesAcross; ++across) {
        const uint32_t left = static_cast<uint32_t>(across * tileWidth);
        if (TIFFReadTile(tiff_, tile.get(), left, top, 0, plane) < 0 || !ok()) return failure();
        for (uint32_t r = 0; r < tileHeight; ++r) {
          std::memcpy(bandPlane + r * bandRowBytes + across * tileRowBytes, &tile[r * tileRowBytes], tileRowBytes);
        }
      }
    }
    const uint32_t rows = height_ - top < tileHeight ? height_ - top : tileHeight;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t y = top + r;
      if (sink.nextWantedRow(y) != y) continue;
      for (size_t plane = 0; plane < planeCount; ++plane) planes[plane] = &band[plane * bandBytes + r * bandRowBytes];
      sink.putRow(y, converter.convert(planes));
    }
    if (height_ - top <= tileHeight) break;
  }
  return DecodeStatus::Ok;
}

// Old-style JPEG: libtiff's RGBA reader, one strip or row of tiles at a time, rows kept in
// the order they are stored whatever the Orientation tag says.
DecodeStatus TiffDecoder::readThroughRgba(RowSink& sink) {
  RgbaImage rgba;
  if (!rgba.begin(tiff_) || !ok()) return failure();
  TIFFRGBAImage& image = rgba.get();
  if (image.width != width_ || image.height != height_) return DecodeStatus::Corrupt;
  image.req_orientation = image.orientation;

  uint32_t bandHeight = 0;
  if (TIFFIsTiled(tiff_)) {
    if (TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &bandHeight) != 1) return DecodeStatus::Corrupt;
  } else if (TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &bandHeight) != 1) {
    return DecodeStatus::Corrupt;
  }
  if (bandHeight == 0) return DecodeStatus::Corrupt;
  if (bandHeight > height_) bandHeight = height_;
  const DecodeStatus begun = beginImage(sink, width_, height_, 3);
  if (begun != DecodeStatus::Ok) return begun;

  const auto raster = pixelBuffer<uint32_t>(static_cast<size_t>(width_) * bandHeight);
  std::vector<uint8_t> rgb(static_cast<size_t>(width_) * 3);
  for (uint32_t top = 0; top < height_; top += bandHeight) {
    const uint32_t rows = height_ - top < bandHeight ? height_ - top : bandHeight;
    image.row_offset = static_cast<int>(top);
    image.col_offset = 0;
    if (TIFFRGBAImageGet(&image, raster.get(), width_, rows) != 1 || !ok()) return failure();
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t y = top + r;
      if (sink.nextWantedRow(y) != y) continue;
      const uint32_t* pixel = &raster[static_cast<size_t>(r) * width_];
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

DecodeStatus TiffDecoder::decode(ImageSource& source, RowSink& sink) {
  if (!open(source)) return tiff_ == nullptr && options_ == nullptr ? DecodeStatus::OverBudget : failure();
  if (TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width_) != 1 || TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height_) != 1) {
    return DecodeStatus::Corrupt;
  }
  if (!sizeWithinLimits(width_, height_)) return DecodeStatus::TooLarge;
  if (uint64_t{width_} * kRowBufferBytesPerPixel > source.budget().memory) return DecodeStatus::OverBudget;
  uint16_t compression = 0;
  if (TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression) != 1) return DecodeStatus::Corrupt;
  if (compression == COMPRESSION_OJPEG) return readThroughRgba(sink);

  PixelLayout layout{};
  const DecodeStatus laidOut = readLayout(layout);
  if (laidOut != DecodeStatus::Ok) return laidOut;
  const DecodeStatus begun = beginImage(sink, width_, height_, layout.channels);
  if (begun != DecodeStatus::Ok) return begun;
  return TIFFIsTiled(tiff_) ? readTiles(layout, sink) : readStrips(layout, sink);
}

}  // namespace

DecodeStatus decodeTiff(ImageSource& source, RowSink& sink) {
  TiffDecoder decoder;
  return decoder.decode(source, sink);
}

}  // namespace glimmark
