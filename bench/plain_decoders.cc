/*
 * Decodes image files with the plain library for their format, or with short hand-written readers
 * for BMP and PNM, and discards the pixels. The header query lets the engine's own findDecoder
 * name the format from the first bytes, then takes the size from those bytes or from the library.
 * Each decode opens the path afresh and gives everything back when it returns; what they share is
 * a volatile byte and libtiff's process-wide handlers. Fatal libjpeg errors come back by longjmp,
 * so sessions and row buffers are built outside the functions that call setjmp. BMP and PNM
 * headers go through one parser each, used for both query and decode.
 */
#include "plain_decoders.h"

#include <gif_lib.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders.h"

extern "C" {
#include <jpeglib.h>
}

namespace glimmark_bench {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr openFile(const std::string& path) { return FilePtr(std::fopen(path.c_str(), "rb")); }

// Every decoded row passes through here so that no unpacking loop can be optimised away.
volatile uint8_t rowSinkByte;
void consumeRow(const uint8_t* row, size_t size) {
  // The volatile store is a side effect the compiler must keep. An empty row has no middle byte to
  // read.
  if (size > 0) rowSinkByte = row[size / 2];
}

std::vector<uint8_t> readWholeFile(std::FILE* file) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  return bytes;
}

uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
// le16 returns an unsigned 32-bit value, so shifting the upper half by 16 cannot run into a sign
// bit.
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }
uint32_t be32(const uint8_t* p) {
  // Each byte is widened first: as a plain int, a top byte of 0x80 or more shifted by 24 would not
  // fit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ---- JPEG

struct JpegErrors {
  // Must stay the first member: libjpeg keeps a pointer to pub, and jpegErrorExit casts that
  // pointer back to the whole struct to find jump.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires error_exit not to return. The jump lands in whichever of jpegHeader and
// jpegDecodeRows called setjmp last, and that function must still be running.
void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }
// Replaces the default that prints and counts warnings. Data that libjpeg merely warns about
// therefore does not make a decode fail.
void jpegSilent(j_common_ptr, int) {}

// The decompressor and its file; the functions that may longjmp hold nothing else.
struct JpegSession {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  FilePtr file;
  explicit JpegSession(const std::string& path) : file(openFile(path)) {
    // jpeg_std_error fills the whole table with defaults, so the two overrides have to follow it,
    // and err must be set before jpeg_create_decompress, which may already report through it.
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = jpegErrorExit;
    errors.pub.emit_message = jpegSilent;
    jpeg_create_decompress(&cinfo);
  }
  // Runs before the members are destroyed, so the decompressor goes while its file is still open.
  ~JpegSession() { jpeg_destroy_decompress(&cinfo); }
};

// Needs an open file, which callers check first. On success the decompressor is left between
// header and decoding, where the scale can still be chosen.
bool jpegHeader(JpegSession& s) {
  if (setjmp(s.errors.jump)) return false;
  jpeg_stdio_src(&s.cinfo, s.file.get());
  return jpeg_read_header(&s.cinfo, TRUE) == JPEG_HEADER_OK;
}

// Sets the jump again because the one from jpegHeader became invalid when that function returned.
// The row belongs to the caller, since a longjmp out of libjpeg would not run the destructor of a
// vector made here.
bool jpegDecodeRows(JpegSession& s, JSAMPROW row) {
  if (setjmp(s.errors.jump)) return false;
  jpeg_start_decompress(&s.cinfo);
  // jpeg_read_scanlines advances output_scanline itself. Every call overwrites the same row, so
  // memory for the output stays at one row whatever the height.
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    if (jpeg_read_scanlines(&s.cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

bool decodeJpeg(const std::string& path, unsigned scaleDenominator) {
  JpegSession s(path);
  if (!s.file || !jpegHeader(s)) return false;
  s.cinfo.scale_num = 1;
  s.cinfo.scale_denom = scaleDenominator;
  // The output size depends on the scale set just above and is needed before decoding starts, to
  // size the row. At 1/8 it rounds up: 1001 pixels across become 126.
  jpeg_calc_output_dimensions(&s.cinfo);
  std::vector<JSAMPLE> row(static_cast<size_t>(s.cinfo.output_width) * s.cinfo.output_components);
  const bool ok = jpegDecodeRows(s, row.data());
  consumeRow(row.data(), row.size());
  return ok;
}

// ---- TIFF

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The result is null when libtiff cannot open the file, and callers test for that.
TiffPtr openTiff(const std::string& path) {
  // libtiff reports through process-wide handlers; this program wants them silent.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return TiffPtr(TIFFOpen(path.c_str(), "r"));
}

// ---- BMP and PNM

struct BmpLayout {
  uint32_t width = 0, height = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t pixelOffset = 0;
  uint32_t paletteOffset = 0;
  bool supported = false;
};

// Reads the headers from the first bytes of a file, and returns as soon as they are too short or
// of an older kind, with supported still false. Size and depth are filled in even for variants the
// reader refuses, so the header query can still report them.
BmpLayout bmpLayout(const uint8_t* head, size_t size) {
  BmpLayout layout;
  // 54 bytes are the 14-byte file header and the 40-byte info header; all the fixed offsets read
  // below lie within them.
  if (size < 54 || head[0] != 'B' || head[1] != 'M') return layout;
  const uint32_t headerSize = le32(head + 14);
  if (headerSize < 40) return layout;
  const int32_t width = static_cast<int32_t>(le32(head + 18));
  const int32_t height = static_cast<int32_t>(le32(head + 22));
  layout.width = width > 0 ? width : 0;
  // A negative height marks rows stored top-down; its magnitude is the row count. Widening to 64
  // bits before negating keeps the most negative value in range: -2147483648 becomes 2147483648.
  layout.height = height > 0 ? height : static_cast<uint32_t>(-static_cast<int64_t>(height));
  layout.bitsPerPixel = le16(head + 28);
  layout.pixelOffset = le32(head + 10);
  // The palette follows the info header, whose length varies: 14 + 40 = 54 for the shortest one
  // accepted.
  layout.paletteOffset = 14 + headerSize;
  const uint32_t compression = le32(head + 30);
  layout.supported = width > 0 && compression == 0 &&
                     (layout.bitsPerPixel == 8 || layout.bitsPerPixel == 24 || layout.bitsPerPixel == 32);
  return layout;
}

struct PnmLayout {
  char kind = 0;  // '5' or '6'
  uint32_t width = 0, height = 0, maxval = 0;
  size_t pixelOffset = 0;
  bool supported = false;
};

// Parses the magic and then three decimal fields: width, height and maxval. "P5 3 2 255" and a
// newline give 3, 2 and 255 with pixelOffset 11. A missing field or a header cut short returns
// early with supported false and the sizes still 0.
PnmLayout pnmLayout(const uint8_t* data, size_t size) {
  PnmLayout layout;
  if (size < 2 || data[0] != 'P') return layout;
  layout.kind = static_cast<char>(data[1]);
  size_t pos = 2;
  uint32_t fields[3] = {0, 0, 0};
  for (uint32_t& field : fields) {
    // Skips blanks and comments before a field. A comment runs to its newline, which the next
    // round of this loop then consumes as whitespace.
    while (pos < size && (std::strchr(" \t\r\n", data[pos]) != nullptr || data[pos] == '#')) {
      if (data[pos] == '#') {
        while (pos < size && data[pos] != '\n') ++pos;
      } else {
        ++pos;
      }
    }
    if (pos >= size || data[pos] < '0' || data[pos] > '9') return layout;
    uint64_t value = 0;
    while (pos < size && data[pos] >= '0' && data[pos] <= '9' && value < (1u << 30)) value = value * 10 + (data[pos++] - '0');
    field = static_cast<uint32_t>(value);
  }
  layout.width = fields[0];
  layout.height = fields[1];
  layout.maxval = fields[2];
  layout.pixelOffset = pos + 1;  // one whitespace byte ends the header
  // Only the binary gray and RGB kinds are read. Maxval must be at least 1 because decodePnmPlain
  // divides by it.
  layout.supported = (layout.kind == '5' || layout.kind == '6') && layout.maxval >= 1 && layout.maxval <= 65535;
  return layout;
}

}  // namespace

// The format is filled in last, so every early return leaves it empty, which is how a caller
// recognises a header that could not be read.
ImageHeader readImageHeader(const std::string& path) {
  ImageHeader header;
  FilePtr file = openFile(path);
  if (!file) return header;
  uint8_t head[4096];
  const size_t got = std::fread(head, 1, sizeof head, file.get());
  const glimmark::Decoder* decoder = glimmark::findDecoder(head, got);
  if (decoder == nullptr) return header;
  const std::string format = decoder->name;
  if (format == "jpeg") {
    // Opens the file again instead of parsing head, because the frame header of a JPEG may lie
    // beyond the first 4096 bytes, behind large metadata segments.
    JpegSession s(path);
    if (!s.file || !jpegHeader(s)) return header;
    header.width = s.cinfo.image_width;
    header.height = s.cinfo.image_height;
    header.progressive = s.cinfo.progressive_mode;
  } else if (format == "png") {
    // Width and height follow the 8-byte signature and the 8 bytes of the first chunk's length and
    // type: bytes 16 to 23.
    if (got < 24) return header;
    header.width = be32(head + 16);
    header.height = be32(head + 20);
  } else if (format == "gif") {
    if (got < 10) return header;
    // This is the logical screen's size; a frame, which is what decodeGifPlain reads, may be
    // smaller.
    header.width = le16(head + 6);
    header.height = le16(head + 8);
  } else if (format == "webp") {
    int width = 0, height = 0;
    if (!WebPGetInfo(head, got, &width, &height)) return header;
    header.width = width;
    header.height = height;
  } else if (format == "tiff") {
    // A TIFF directory can be anywhere in the file, so libtiff gets the path and not the head.
    TiffPtr tiff = openTiff(path);
    uint32_t width = 0, height = 0;
    if (!tiff || !TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
      return header;
    }
    header.width = width;
    header.height = height;
  } else if (format == "bmp") {
    const BmpLayout layout = bmpLayout(head, got);
    header.width = layout.width;
    header.height = layout.height;
    header.plainReadable = layout.supported;
  } else if (format == "pnm") {
    const PnmLayout layout = pnmLayout(head, got);
    header.width = layout.width;
    header.height = layout.height;
    header.plainReadable = layout.supported;
  } else {
    header.plainReadable = false;  // a format this benchmark has no plain reader for
  }
  header.format = format;
  return header;
}

bool writeProgressiveJpeg(const std::string& path, uint32_t width, uint32_t height) {
  FilePtr file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);  // the images are made here: an error is a bug, and exits
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file.get());
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Takes its defaults from the colour space and component count, so it comes after those and
  // before the quality and progression calls that modify them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
  // A fixed seed makes the pixels depend on width and height alone, so repeated runs write the
  // same image.
  uint32_t noise = 1;
  while (cinfo.next_scanline < height) {
    const uint32_t y = cinfo.next_scanline;
    for (uint32_t x = 0; x < width; ++x) {
      // A linear congruential step that wraps modulo 2^32. The samples use bits 16 and up, as the
      // low bits of such a generator repeat after short periods.
      noise = noise * 1103515245u + 12345u;
      row[3 * x] = static_cast<JSAMPLE>((x * 255u / width) ^ ((noise >> 16) & 15));
      row[3 * x + 1] = static_cast<JSAMPLE>(y * 255u / height);
      row[3 * x + 2] = static_cast<JSAMPLE>(((x + y) & 255) ^ ((noise >> 20) & 7));
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool decodeJpegFull(const std::string& path) { return decodeJpeg(path, 1); }
bool decodeJpegEighth(const std::string& path) { return decodeJpeg(path, 8); }

// Walks the records up to the first image, decodes that one and stops. A file that ends with no
// image returns false.
bool decodeGifPlain(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (gif == nullptr) return false;
  // Closes the file on every return below, including the error returns in the middle of a record.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> owner(gif, [](GifFileType* g) {
    int ignored;
    DGifCloseFile(g, &ignored);
  });
  GifRecordType record;
  do {
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return false;
    if (record == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* block;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
      // An extension's sub-blocks have to be read to their end, marked by a null block, before the
      // next record type can be read.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
      }
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
      const int width = gif->Image.Width, height = gif->Image.Height;
      const int passes = gif->Image.Interlace ? 4 : 1;
      std::vector<GifPixelType> row(width > 0 ? width : 1);
      for (int pass = 0; pass < passes; ++pass) {
        // Interlaced rows are stored in four passes. For height 10 they come as 0, 8, then 4, then
        // 2, 6, then 1, 3, 5, 7, 9: ten lines in all. The row number serves only to count them, as
        // each line overwrites the last.
        static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int y = passes == 1 ? 0 : start[pass]; y < height; y += passes == 1 ? 1 : step[pass]) {
          if (DGifGetLine(gif, row.data(), width) == GIF_ERROR) return false;
        }
      }
      consumeRow(row.data(), row.size());
      return true;
    }
  } while (record != TERMINATE_RECORD_TYPE);
  return false;
}

bool decodeTiffPlain(const std::string& path) {
  TiffPtr tiff = openTiff(path);
  if (!tiff) return false;
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  if (TIFFIsTiled(tiff.get())) {
    uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tileHeight);
    // One 32-bit RGBA pixel per element. Tiles at the right and bottom edges use the full tile
    // buffer too.
    std::vector<uint32_t> tile(static_cast<size_t>(tileWidth) * tileHeight);
    for (uint32_t y = 0; y < height; y += tileHeight) {
      for (uint32_t x = 0; x < width; x += tileWidth) {
        if (!TIFFReadRGBATile(tiff.get(), x, y, tile.data())) return false;
      }
    }
    consumeRow(reinterpret_cast<uint8_t*>(tile.data()), tile.size() * 4);
  } else {
    uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // An absent tag defaults to a huge value meaning a single strip, so it is cut to the height
    // before it sizes the buffer.
    if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
    std::vector<uint32_t> strip(static_cast<size_t>(width) * rowsPerStrip);
    // TIFFReadRGBAStrip wants the first row of a strip. At height 100 and 32 rows per strip, y is
    // 0, 32, 64 and 96, the last strip holding four rows.
    for (uint32_t y = 0; y < height; y += rowsPerStrip) {
      if (!TIFFReadRGBAStrip(tiff.get(), y, strip.data())) return false;
    }
    consumeRow(reinterpret_cast<uint8_t*>(strip.data()), strip.size() * 4);
  }
  return true;
}

bool decodeWebpPlain(const std::string& path) {
  FilePtr file = openFile(path);
  if (!file) return false;
  const std::vector<uint8_t> bytes = readWholeFile(file.get());
  int width = 0, height = 0;
  // Allocates and decodes the whole picture in one call, so the buffer is the library's and must
  // go back through WebPFree.
  uint8_t* pixels = WebPDecodeRGB(bytes.data(), bytes.size(), &width, &height);
  if (pixels == nullptr) return false;
  consumeRow(pixels, static_cast<size_t>(width) * 3);
  WebPFree(pixels);
  return true;
}

bool decodeBmpPlain(const std::string& path) {
  FilePtr file = openFile(path);
  if (!file) return false;
  uint8_t head[1078];
  const size_t got = std::fread(head, 1, sizeof head, file.get());
  const BmpLayout layout = bmpLayout(head, got);
  if (!layout.supported) return false;
  const uint32_t bytesPerPixel = layout.bitsPerPixel / 8;
  // Stored rows are padded to 4 bytes: three 24-bit pixels are 72 bits, and (72 + 31) / 32 * 4
  // gives 12 bytes for 9 of data.
  const size_t stride = (static_cast<size_t>(layout.width) * layout.bitsPerPixel + 31) / 32 * 4;
  std::vector<uint8_t> packed(stride), rgb(static_cast<size_t>(layout.width) * 3);
  const uint8_t* palette = head + layout.paletteOffset;
  // The buffer's 1078 bytes are 54 of headers plus 256 palette entries of 4 bytes. An 8-bit file
  // with a longer header does not fit its palette in there and is refused.
  if (layout.bitsPerPixel == 8 && layout.paletteOffset + 1024 > got) return false;
  if (std::fseek(file.get(), layout.pixelOffset, SEEK_SET) != 0) return false;
  for (uint32_t y = 0; y < layout.height; ++y) {
    if (std::fread(packed.data(), 1, stride, file.get()) != stride) return false;
    for (uint32_t x = 0; x < layout.width; ++x) {
      // Palette entries and direct pixels both store blue first, so one swap serves all depths.
      // The fourth byte of a 32-bit pixel or palette entry is dropped.
      const uint8_t* bgr = bytesPerPixel == 1 ? palette + 4 * packed[x] : &packed[x * bytesPerPixel];
      rgb[3 * x] = bgr[2];
      rgb[3 * x + 1] = bgr[1];
      rgb[3 * x + 2] = bgr[0];
    }
    consumeRow(rgb.data(), rgb.size());
  }
  return true;
}

bool decodePnmPlain(const std::string& path) {
  FilePtr file = openFile(path);
  if (!file) return false;
  uint8_t head[512];
  const size_t got = std::fread(head, 1, sizeof head, file.get());
  const PnmLayout layout = pnmLayout(head, got);
  // A header that does not end within the 512 bytes read is refused.
  if (!layout.supported || layout.pixelOffset > got) return false;
  const size_t rowSamples = static_cast<size_t>(layout.width) * (layout.kind == '6' ? 3 : 1);
  // Above 255 a sample takes two bytes, the high one first.
  const size_t sampleBytes = layout.maxval > 255 ? 2 : 1;
  std::vector<uint8_t> stored(rowSamples * sampleBytes), row(rowSamples);
  if (std::fseek(file.get(), static_cast<long>(layout.pixelOffset), SEEK_SET) != 0) return false;
  const uint32_t maxval = layout.maxval;
  for (uint32_t y = 0; y < layout.height; ++y) {
    if (std::fread(stored.data(), 1, stored.size(), file.get()) != stored.size()) return false;
    for (size_t i = 0; i < rowSamples; ++i) {
      const uint32_t sample = sampleBytes == 2 ? (stored[2 * i] << 8) | stored[2 * i + 1] : stored[i];
      if (maxval == 255) {
        row[i] = static_cast<uint8_t>(sample);
      } else if (maxval == 65535) {
        row[i] = static_cast<uint8_t>(sample >> 8);
      } else {
        // Scales to 0..255 with rounding: 500 of 1000 gives (127500 + 500) / 1000 = 128. Even
        // 65534 * 255 stays well inside 32 bits.
        row[i] = static_cast<uint8_t>((sample * 255u + maxval / 2) / maxval);
      }
    }
    consumeRow(row.data(), row.size());
  }
  return true;
}

}  // namespace glimmark_bench
