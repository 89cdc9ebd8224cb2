// JPEG through libjpeg-turbo, with its default decoding options (accurate integer IDCT,
// fancy upsampling, block smoothing). Rows the sink does not want are skipped with
// jpeg_skip_scanlines, which still entropy-decodes them (so a corrupt tail is still
// noticed, as long as the last row is read) but spends no IDCT, upsampling or colour
// conversion on them.
//
// When the sink reads only some columns (the hash reads about 224 of each row), the inverse
// DCT is also skipped for the blocks that feed none of them: libjpeg decodes whole iMCU
// rows, and with samples about H/32 rows apart most iMCU rows hold a wanted row, so the
// IDCT of those rows would otherwise take a fifth of the hash of a 4 MP 4:2:0 photo.
//
// libjpeg reports errors by calling error_exit, which here longjmps back into the small
// C-style function that made the call. Those functions hold no C++ object with a
// destructor; the decompressor itself is owned by JpegDecoder.
#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <jpeglib.h>
// The table of IDCT methods is libjpeg's internal interface; its header ships with the
// development files of the very library we link.
#include <jpegint.h>
#include <jerror.h>
}

#include "decoder.h"

namespace glimmark {

namespace {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void onError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}
void onEmitMessage(j_common_ptr, int) {}  // warnings (a truncated file, say) stay silent
void onOutputMessage(j_common_ptr) {}

// A progressive file has the coefficients of the whole image held at once, 2 to 6 bytes a
// pixel, before any data is read: 1.6 GB for a 16383 x 16383 header. Real photos bring at
// least a few bits of file a pixel, so libjpeg's allowance grows with the file; a header
// alone gets the floor, and libjpeg refuses (it has no backing store) before allocating.
constexpr uint64_t kMemoryFloor = uint64_t{128} << 20;
constexpr uint64_t kMemoryPerFileByte = 64;

// Each scan of a progressive file walks its components' whole coefficient buffer, data or
// not: about 10 ms for the floor's worth. Real files have about ten scans.
constexpr int kMaxScans = 100;

void onProgress(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) cinfo->err->error_exit(cinfo);
}

JpegErrorManager* errorsOf(j_decompress_ptr cinfo) {
  return reinterpret_cast<JpegErrorManager*>(cinfo->err);
}

// jpeg_stdio_src with a 64 KB buffer instead of 4 KB. libjpeg-turbo's Huffman decoder takes
// its fast path only while the buffer still holds 512 bytes per block of the MCU (3 KB for
// 4:2:0 colour), which a 4 KB buffer leaves it on for a quarter of each refill at best.
// The end of the file is met as jpeg_stdio_src meets it: a warning and a made-up EOI.
struct FileSource {
  jpeg_source_mgr pub;
  std::FILE* file = nullptr;
  std::vector<JOCTET> buffer;
  bool startOfFile = true;
};

void initSource(j_decompress_ptr cinfo) { reinterpret_cast<FileSource*>(cinfo->src)->startOfFile = true; }

boolean fillInputBuffer(j_decompress_ptr cinfo) {
  FileSource& source = *reinterpret_cast<FileSource*>(cinfo->src);
  size_t got = std::fread(source.buffer.data(), 1, source.buffer.size(), source.file);
  if (got == 0) {
    if (source.startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source.buffer[0] = 0xFF;
    source.buffer[1] = JPEG_EOI;
    got = 2;
  }
  source.pub.next_input_byte = source.buffer.data();
  source.pub.bytes_in_buffer = got;
  source.startOfFile = false;
  return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr& source = *cinfo->src;
  if (count <= 0) return;
  while (static_cast<size_t>(count) > source.bytes_in_buffer) {
    count -= static_cast<long>(source.bytes_in_buffer);
    fillInputBuffer(cinfo);
  }
  source.next_input_byte += count;
  source.bytes_in_buffer -= count;
}

void termSource(j_decompress_ptr) {}

// Each of these returns false when libjpeg raised an error during the call.
bool createDecompressor(j_decompress_ptr cinfo, FileSource& source) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  jpeg_create_decompress(cinfo);
  source.pub.init_source = initSource;
  source.pub.fill_input_buffer = fillInputBuffer;
  source.pub.skip_input_data = skipInputData;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = termSource;
  source.pub.bytes_in_buffer = 0;
  source.pub.next_input_byte = nullptr;
  cinfo->src = &source.pub;
  return true;
}

bool readHeader(j_decompress_ptr cinfo) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK;
}

bool startDecompress(j_decompress_ptr cinfo) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_start_decompress(cinfo) == TRUE;
}

bool readRow(j_decompress_ptr cinfo, JSAMPROW row) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_read_scanlines(cinfo, &row, 1) == 1;
}

bool skipRows(j_decompress_ptr cinfo, JDIMENSION count) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_skip_scanlines(cinfo, count) == count;
}

bool finishDecompress(j_decompress_ptr cinfo) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_finish_decompress(cinfo) == TRUE;
}

// For each component, which of its block columns feed an output column the sink reads, and
// the IDCT method libjpeg chose for it. libjpeg's client_data points here during decoding.
struct NeededBlocks {
  std::array<std::vector<uint8_t>, MAX_COMPONENTS> needed;
  std::array<inverse_DCT_method_ptr, MAX_COMPONENTS> inverseDct{};
};

// Stands in for libjpeg's IDCT. A block nobody reads is filled with mid-grey instead, so that
// upsampling and colour conversion, which still run over the whole row, read defined samples.
void inverseDctOfNeededBlocks(j_decompress_ptr cinfo, jpeg_component_info* component, JCOEFPTR coefficients,
                              JSAMPARRAY output, JDIMENSION outputColumn) {
  const NeededBlocks& blocks = *static_cast<const NeededBlocks*>(cinfo->client_data);
  const int ci = component->component_index;
  const int blockSize = component->DCT_scaled_size;
  const JDIMENSION block = blockSize == DCTSIZE ? outputColumn / DCTSIZE : outputColumn / blockSize;
  if (block >= blocks.needed[ci].size() || blocks.needed[ci][block]) {
    blocks.inverseDct[ci](cinfo, component, coefficients, output, outputColumn);
  } else if (blockSize == DCTSIZE) {
    constexpr uint64_t kGreyRow = 0x0101010101010101ull * CENTERJSAMPLE;
    for (int row = 0; row < DCTSIZE; ++row) std::memcpy(output[row] + outputColumn, &kGreyRow, DCTSIZE);
  } else {
    for (int row = 0; row < blockSize; ++row) std::memset(output[row] + outputColumn, CENTERJSAMPLE, blockSize);
  }
}

class JpegDecoder {
 public:
  JpegDecoder() {
    cinfo_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = onError;
    errors_.pub.emit_message = onEmitMessage;
    errors_.pub.output_message = onOutputMessage;
    progress_.progress_monitor = onProgress;
  }
  ~JpegDecoder() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  bool decode(std::FILE* file, RowSink& sink);

 private:
  // Installs inverseDctOfNeededBlocks for every component; `columns` are output columns.
  void restrictInverseDct(const std::vector<uint32_t>& columns);

  jpeg_decompress_struct cinfo_{};
  jpeg_progress_mgr progress_{};
  NeededBlocks neededBlocks_;
  FileSource source_;
  JpegErrorManager errors_{};
  bool created_ = false;
};

// C, M, Y, K as libjpeg outputs them to R, G, B. Adobe files store the inks inverted.
void cmykToRgb(const JSAMPLE* cmyk, uint8_t* rgb, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
  }
}

bool JpegDecoder::decode(std::FILE* file, RowSink& sink) {
  // jpeg_create_decompress may fail after it has allocated; destroying is safe either way.
  created_ = true;
  const uint64_t fileBytes = remainingBytes(file);
  source_.file = file;
  source_.buffer.resize(64 * 1024);
  if (!createDecompressor(&cinfo_, source_)) return false;
  const uint64_t memory = kMemoryFloor + std::min(fileBytes, uint64_t{1} << 40) * kMemoryPerFileByte;
  cinfo_.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(memory, LONG_MAX));
  cinfo_.progress = &progress_;
  if (!readHeader(&cinfo_)) return false;
  if (cinfo_.num_components != 1 && cinfo_.num_components != 3 && cinfo_.num_components != 4) {
    return false;
  }
  if (!sizeWithinLimits(cinfo_.image_width, cinfo_.image_height)) return false;
  if (!startDecompress(&cinfo_)) return false;

  const int components = cinfo_.output_components;
  if (components != 1 && components != 3 && components != 4) return false;
  const int channels = components == 1 ? 1 : 3;
  const JDIMENSION width = cinfo_.output_width;
  const JDIMENSION height = cinfo_.output_height;
  if (!sink.begin(width, height, channels)) return false;
  const std::vector<uint32_t> columns = sink.columnsRead();
  if (!columns.empty()) restrictInverseDct(columns);

  // libjpeg-turbo's SIMD colour conversion writes a 32-byte aligned row with non-temporal
  // stores, which leave it out of the cache just before the sink reads it: the row starts
  // 16 bytes past such a boundary instead.
  const size_t rowSize = static_cast<size_t>(width) * components;
  std::vector<JSAMPLE> rowStorage(rowSize + 32);
  const uintptr_t misalignment = reinterpret_cast<uintptr_t>(rowStorage.data()) % 32;
  JSAMPLE* const row = rowStorage.data() + (48 - misalignment) % 32;
  std::vector<uint8_t> rgb(components == 4 ? static_cast<size_t>(width) * 3 : 0);
  const bool inverted = cinfo_.saw_Adobe_marker;
  while (cinfo_.output_scanline < height) {
    const JDIMENSION y = cinfo_.output_scanline;
    const uint32_t wanted = sink.nextWantedRow(y);
    if (wanted > y) {
      // A skip that reaches the end ends the decode: libjpeg-turbo then leaves the rest of
      // the file unread, errors and all. So the last row is always read.
      const JDIMENSION stop = wanted < height ? wanted : height - 1;
      if (stop > y) {
        if (!skipRows(&cinfo_, stop - y)) return false;
        continue;
      }
    }
    if (!readRow(&cinfo_, row)) return false;
    if (wanted != y) continue;
    if (components == 4) {
      cmykToRgb(row, rgb.data(), width, inverted);
      sink.putRow(y, rgb.data());
    } else {
      sink.putRow(y, row);
    }
  }
  return finishDecompress(&cinfo_);
}

void JpegDecoder::restrictInverseDct(const std::vector<uint32_t>& columns) {
  if (columns.empty()) return;
  for (int ci = 0; ci < cinfo_.num_components; ++ci) {
    const jpeg_component_info& component = cinfo_.comp_info[ci];
    // Output column x comes from component sample x * ratio, and fancy upsampling also
    // reads that sample's neighbours on either side.
    const uint64_t ratioNum = static_cast<uint64_t>(component.h_samp_factor) * component.DCT_scaled_size;
    const uint64_t ratioDen = static_cast<uint64_t>(cinfo_.max_h_samp_factor) * cinfo_.min_DCT_scaled_size;
    const uint64_t blockSize = component.DCT_scaled_size;
    if (ratioNum == 0 || ratioDen == 0 || blockSize == 0) return;
    std::vector<uint8_t>& needed = neededBlocks_.needed[ci];
    needed.assign(component.width_in_blocks, 0);
    for (const uint32_t x : columns) {
      const uint64_t sample = x * ratioNum / ratioDen;
      for (uint64_t s = sample == 0 ? 0 : sample - 1; s <= sample + 1; ++s) {
        if (s / blockSize < needed.size()) needed[s / blockSize] = 1;
      }
    }
  }
  for (int ci = 0; ci < cinfo_.num_components; ++ci) {
    neededBlocks_.inverseDct[ci] = cinfo_.idct->inverse_DCT[ci];
    cinfo_.idct->inverse_DCT[ci] = inverseDctOfNeededBlocks;
  }
  cinfo_.client_data = &neededBlocks_;
}

}  // namespace

bool decodeJpeg(std::FILE* file, RowSink& sink) {
  JpegDecoder decoder;
  return decoder.decode(file, sink);
}

}  // namespace glimmark
