// JPEG through libjpeg-turbo, with its default decoding options (accurate integer IDCT,
// fancy upsampling, block smoothing). Rows the sink does not want are skipped with
// jpeg_skip_scanlines, which still entropy-decodes them (so a corrupt tail is still
// noticed, as long as the last row is read) but spends no IDCT, upsampling or colour
// conversion on them; where the library skips wrongly, they are read instead. When the sink reads only some columns, the IDCT of the blocks that
// feed none of them is left out too (jpeg_idct_skip.h). A progressive file's coefficients live
// in memory the thread keeps from one image to the next (jpeg_coefficient_memory.h).
//
// libjpeg reports errors by calling error_exit, which here longjmps back into the small
// C-style function that made the call (jpeg_errors.h); its warnings (a file cut short, corrupt
// data it skipped) go to the sink once the decode is over, and the picture stays as libjpeg
// gives it. Those functions hold no C++ object
// with a destructor; the decompressor itself is owned by JpegDecoder.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

#include "decoder.h"
#include "jpeg_budget.h"
#include "jpeg_coefficient_memory.h"
#include "jpeg_errors.h"
#include "jpeg_idct_skip.h"

namespace glimmark {

bool isJpeg(const uint8_t* head, size_t size) {
  return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

namespace {

JpegErrorManager* errorsOf(j_decompress_ptr cinfo) {
  return reinterpret_cast<JpegErrorManager*>(cinfo->err);
}

// A scan of a progressive file walks the coefficient blocks of its components whether it
// holds data or not: an end-of-band run of a few bytes covers any number of blocks. Each
// block a scan visits costs kJpegWorkPerBlock of the work budget; real files have about ten
// scans and pay for them with their size. The scan count is capped as well, since every scan
// also has a fixed cost of its own.
constexpr int kMaxScans = 100;

// libjpeg-turbo before 3.1 skips rows wrongly, giving rows from the wrong place, when every
// component has the largest vertical sampling factor and that is above 1 (a gray file sampled
// 2x2, or 1x2 for all three): rows are read instead of skipped there.
#if defined(LIBJPEG_TURBO_VERSION_NUMBER) && LIBJPEG_TURBO_VERSION_NUMBER >= 3001000
constexpr bool kSkipMisplacesUnsubsampledRows = false;
#else
constexpr bool kSkipMisplacesUnsubsampledRows = true;
#endif

bool skipsRowsCorrectly(const jpeg_decompress_struct& cinfo) {
  if (!kSkipMisplacesUnsubsampledRows || cinfo.max_v_samp_factor <= 1) return true;
  for (int c = 0; c < cinfo.num_components; ++c) {
    if (cinfo.comp_info[c].v_samp_factor != cinfo.max_v_samp_factor) return true;
  }
  return false;
}

struct ScanProgress {
  jpeg_progress_mgr pub;
  bool loading = false;  // inside jpeg_start_decompress, where the scans are read
  uint64_t blocksLeft = 0;
  bool overBudget = false;
};

void onProgress(j_common_ptr common) {
  auto cinfo = reinterpret_cast<j_decompress_ptr>(common);
  ScanProgress& progress = *reinterpret_cast<ScanProgress*>(cinfo->progress);
  if (!progress.loading) return;
  // Called before each row of blocks of the current scan is absorbed.
  uint64_t blocks = uint64_t{cinfo->MCUs_per_row} * static_cast<uint64_t>(std::max(cinfo->blocks_in_MCU, 1));
  if (cinfo->comps_in_scan == 1 && cinfo->cur_comp_info[0] != nullptr) {
    blocks *= static_cast<uint64_t>(std::max(cinfo->cur_comp_info[0]->v_samp_factor, 1));
  }
  if (cinfo->input_scan_number > kMaxScans || blocks > progress.blocksLeft) {
    progress.overBudget = true;
    cinfo->err->error_exit(common);
  }
  progress.blocksLeft -= blocks;
}

// jpeg_stdio_src over an ImageSource with a 64 KB buffer instead of 4 KB. libjpeg-turbo's
// Huffman decoder takes its fast path only while the buffer still holds 512 bytes per block
// of the MCU (3 KB for 4:2:0 colour), which a 4 KB buffer leaves it on for a quarter of each
// refill at best. The end of the data is met as jpeg_stdio_src meets it: a warning and a
// made-up EOI.
//
// Reading a header alone, the source manager seeks past what libjpeg skips (the APPn segments
// it does not look into), and the data end after so many bytes.
//
// What libjpeg reads outside a scan's data (before the first scan, between scans and after the
// last) is capped at kJpegBytesOutsideScans: bytes that are no image data, which libjpeg would
// otherwise read to the end of any file, one at a time, looking for a marker. Past the cap the
// decode is over budget.
struct SourceManager {
  jpeg_source_mgr pub;
  ImageSource* source = nullptr;
  std::vector<JOCTET> buffer;
  bool startOfFile = true;
  bool endInvented = false;  // the data ended and an EOI was made up
  bool seekOverSkipped = false;
  uint64_t readsLeft = UINT64_MAX;
  uint64_t outsideScansLeft = kJpegBytesOutsideScans;
  bool overBudget = false;  // the bytes outside scans ran out
};

void initSource(j_decompress_ptr cinfo) { reinterpret_cast<SourceManager*>(cinfo->src)->startOfFile = true; }

// Whether libjpeg is reading a scan's entropy-coded data: a scan has begun and not all of its
// rows of blocks are in. Between scans the last scan's rows are all in until the next one starts.
bool readingScanData(j_decompress_ptr cinfo) {
  return cinfo->input_scan_number > 0 && cinfo->input_iMCU_row < cinfo->total_iMCU_rows;
}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
  SourceManager& manager = *reinterpret_cast<SourceManager*>(cinfo->src);
  const bool outsideScans = !readingScanData(cinfo);
  uint64_t allowed = std::min<uint64_t>(manager.buffer.size(), manager.readsLeft);
  if (outsideScans) allowed = std::min(allowed, manager.outsideScansLeft);
  const size_t want = static_cast<size_t>(allowed);
  size_t got = want > 0 ? manager.source->read(manager.buffer.data(), want) : 0;
  manager.readsLeft -= got;
  if (outsideScans) manager.outsideScansLeft -= got;
  if (got == 0) {
    if (manager.startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    if (outsideScans && manager.outsideScansLeft == 0) {
      manager.overBudget = true;
      ERREXIT(cinfo, JERR_INPUT_EOF);
    }
    WARNMS(cinfo, JWRN_JPEG_EOF);
    manager.buffer[0] = 0xFF;
    manager.buffer[1] = JPEG_EOI;
    manager.endInvented = true;
    got = 2;
  }
  manager.pub.next_input_byte = manager.buffer.data();
  manager.pub.bytes_in_buffer = got;
  manager.startOfFile = false;
  return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr& source = *cinfo->src;
  if (count <= 0) return;
  SourceManager& manager = *reinterpret_cast<SourceManager*>(cinfo->src);
  if (manager.seekOverSkipped && static_cast<size_t>(count) > source.bytes_in_buffer) {
    manager.source->seek(manager.source->position() + (static_cast<size_t>(count) - source.bytes_in_buffer));
    source.bytes_in_buffer = 0;
    return;
  }
  while (static_cast<size_t>(count) > source.bytes_in_buffer) {
    count -= static_cast<long>(source.bytes_in_buffer);
    fillInputBuffer(cinfo);
  }
  source.next_input_byte += count;
  source.bytes_in_buffer -= count;
}

void termSource(j_decompress_ptr) {}

// Each of these returns false when libjpeg raised an error during the call.
bool createDecompressor(j_decompress_ptr cinfo, SourceManager& manager) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  jpeg_create_decompress(cinfo);
  manager.pub.init_source = initSource;
  manager.pub.fill_input_buffer = fillInputBuffer;
  manager.pub.skip_input_data = skipInputData;
  manager.pub.resync_to_restart = jpeg_resync_to_restart;
  manager.pub.term_source = termSource;
  manager.pub.bytes_in_buffer = 0;
  manager.pub.next_input_byte = nullptr;
  cinfo->src = &manager.pub;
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

bool hasMultipleScans(j_decompress_ptr cinfo) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_has_multiple_scans(cinfo) == TRUE;
}

bool finishDecompress(j_decompress_ptr cinfo) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_finish_decompress(cinfo) == TRUE;
}

class JpegDecoder {
 public:
  JpegDecoder() {
    cinfo_.err = jpegErrors(errors_);
    progress_.pub.progress_monitor = onProgress;
  }
  ~JpegDecoder() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // With `cost`, no budget applies and the cost is recorded there. With `readEveryRow`, no row
  // is skipped.
  DecodeStatus decode(ImageSource& source, RowSink& sink, JpegCost* cost, bool readEveryRow = false);

  // Whether rows were skipped over data libjpeg found damaged (warned of as an error or a cut).
  // Skipping then gives other rows than reading does: the picture pHash took is the one read
  // row by row.
  bool skippedOverDamage() const { return skipped_ && errors_.warnings.worst >= Damage::Error; }

 private:
  DecodeStatus decodeRows(ImageSource& source, RowSink& sink, JpegCost* cost, bool readEveryRow);
  // Why the last call that returned false failed.
  DecodeStatus failure() const;

  jpeg_decompress_struct cinfo_{};
  ScanProgress progress_{};
  JpegIdctSkip idctSkip_;
  JpegCoefficientMemory coefficients_;
  SourceManager manager_;
  JpegErrorManager errors_{};
  bool created_ = false;
  bool skipped_ = false;
};

DecodeStatus JpegDecoder::failure() const {
  if (progress_.overBudget || manager_.overBudget) return DecodeStatus::OverBudget;
  switch (errors_.pub.msg_code) {
    case JERR_NO_BACKING_STORE:  // the memory budget met: libjpeg would need a temporary file
    case JERR_OUT_OF_MEMORY:
      return DecodeStatus::OverBudget;
    case JERR_IMAGE_TOO_BIG:
    case JERR_EMPTY_IMAGE:
      return DecodeStatus::TooLarge;
    case JERR_BAD_PRECISION:  // 12-bit samples
    case JERR_NOT_COMPILED:
    case JERR_ARITH_NOTIMPL:
      return DecodeStatus::Unsupported;
    default:
      break;
  }
  return manager_.endInvented ? DecodeStatus::Truncated : DecodeStatus::Corrupt;
}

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

// The budget of a file whose coefficients are all held: what its bytes up to the EOI buy. The
// end is looked for only there, since a file of one scan holds a few rows of blocks at most.
void limitBudgetToJpeg(ImageSource& source, uint64_t start) {
  const uint64_t resume = source.position();
  const uint64_t end = jpegImageEnd(source, start);
  source.seek(resume);
  if (end != 0) source.limitBudgetToImage(end);
}

DecodeStatus JpegDecoder::decode(ImageSource& source, RowSink& sink, JpegCost* cost, bool readEveryRow) {
  const DecodeStatus status = decodeRows(source, sink, cost, readEveryRow);
  const JpegWarningLog& log = errors_.warnings;
  for (int i = 0; i < log.count; ++i) sink.warn(log.kept[i].level, log.kept[i].text);
  return status;
}

DecodeStatus JpegDecoder::decodeRows(ImageSource& source, RowSink& sink, JpegCost* cost, bool readEveryRow) {
  const uint64_t start = source.position();
  source.setAllowances(kJpegMemoryAllowance, kJpegWorkAllowance);
  // jpeg_create_decompress may fail after it has allocated; destroying is safe either way.
  created_ = true;
  manager_.source = &source;
  manager_.buffer.resize(64 * 1024);
  if (!createDecompressor(&cinfo_, manager_)) return DecodeStatus::OverBudget;
  coefficients_.install(reinterpret_cast<j_common_ptr>(&cinfo_));
  // A progressive file has the coefficients of the whole image held at once, 2 to 6 bytes
  // a pixel, before any data is read: libjpeg refuses to go past the memory budget (it has
  // no backing store) before allocating. Our own row buffers come out of the same budget.
  cinfo_.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(source.budget().memory, LONG_MAX));
  cinfo_.progress = &progress_.pub;
  if (!readHeader(&cinfo_)) return failure();
  if (cinfo_.num_components != 1 && cinfo_.num_components != 3 && cinfo_.num_components != 4) {
    return DecodeStatus::Unsupported;
  }
  if (!sizeWithinLimits(cinfo_.image_width, cinfo_.image_height)) return DecodeStatus::TooLarge;
  const bool multipleScans = hasMultipleScans(&cinfo_);
  if (multipleScans) limitBudgetToJpeg(source, start);
  const Budget& budget = source.budget();
  const uint64_t unlimited = UINT64_MAX;
  cinfo_.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(cost ? unlimited : budget.memory, LONG_MAX));
  progress_.blocksLeft = cost ? unlimited : budget.work / kJpegWorkPerBlock;
  progress_.loading = true;
  const bool started = startDecompress(&cinfo_);
  progress_.loading = false;
  if (cost != nullptr) {
    cost->multipleScans = multipleScans;
    cost->pixels = uint64_t{cinfo_.image_width} * cinfo_.image_height;
    cost->imageBytes = source.budgetBytes();
    cost->memory = multipleScans ? JpegCoefficientMemory::arrayBytes(cinfo_) : 0;
    cost->work = (unlimited - progress_.blocksLeft) * kJpegWorkPerBlock;
  }
  if (!started) return failure();

  const int components = cinfo_.output_components;
  if (components != 1 && components != 3 && components != 4) return DecodeStatus::Unsupported;
  const int channels = components == 1 ? 1 : 3;
  const JDIMENSION width = cinfo_.output_width;
  const JDIMENSION height = cinfo_.output_height;
  const DecodeStatus begun = beginImage(sink, width, height, channels);
  if (begun != DecodeStatus::Ok) return begun;
  idctSkip_.install(&cinfo_, sink.columnsRead());

  // libjpeg-turbo's SIMD colour conversion writes a 32-byte aligned row with non-temporal
  // stores, which leave it out of the cache just before the sink reads it: the row starts
  // 16 bytes past such a boundary instead.
  const size_t rowSize = static_cast<size_t>(width) * components;
  std::vector<JSAMPLE> rowStorage(rowSize + 32);
  const uintptr_t misalignment = reinterpret_cast<uintptr_t>(rowStorage.data()) % 32;
  JSAMPLE* const row = rowStorage.data() + (48 - misalignment) % 32;
  std::vector<uint8_t> rgb(components == 4 ? static_cast<size_t>(width) * 3 : 0);
  const bool inverted = cinfo_.saw_Adobe_marker;
  const bool skipping = !readEveryRow && skipsRowsCorrectly(cinfo_);
  while (cinfo_.output_scanline < height) {
    const JDIMENSION y = cinfo_.output_scanline;
    const uint32_t wanted = sink.nextWantedRow(y);
    if (wanted > y && skipping) {
      // A skip that reaches the end ends the decode: libjpeg-turbo then leaves the rest of
      // the file unread, errors and all. So the last row is always read.
      const JDIMENSION stop = wanted < height ? wanted : height - 1;
      if (stop > y) {
        skipped_ = true;
        if (!skipRows(&cinfo_, stop - y)) return failure();
        continue;
      }
    }
    if (!readRow(&cinfo_, row)) return failure();
    if (wanted != y) continue;
    if (components == 4) {
      cmykToRgb(row, rgb.data(), width, inverted);
      sink.putRow(y, rgb.data());
    } else {
      sink.putRow(y, row);
    }
  }
  return finishDecompress(&cinfo_) ? DecodeStatus::Ok : failure();
}

// A file's header, up to its first scan, read as the decoder reads it, but with reads that
// stay bounded whatever the file claims: the segments libjpeg skips are seeked past, and the
// data end after kHeaderReads bytes (a real header's tables take a few KB).
class JpegHeader {
 public:
  JpegHeader() {
    cinfo_.err = jpegErrors(errors_);
  }
  ~JpegHeader() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegHeader(const JpegHeader&) = delete;
  JpegHeader& operator=(const JpegHeader&) = delete;

  // False when libjpeg finds no header it can read.
  bool read(ImageSource& source) {
    created_ = true;
    manager_.source = &source;
    manager_.buffer.resize(4096);
    manager_.seekOverSkipped = true;
    manager_.readsLeft = kHeaderReads;
    return createDecompressor(&cinfo_, manager_) && readHeader(&cinfo_);
  }

  const jpeg_decompress_struct& cinfo() const { return cinfo_; }

  // Whether the file has more than one scan, in which case libjpeg holds every coefficient.
  bool hasMultipleScans() { return glimmark::hasMultipleScans(&cinfo_); }

 private:
  static constexpr uint64_t kHeaderReads = uint64_t{1} << 20;

  jpeg_decompress_struct cinfo_{};
  SourceManager manager_;
  JpegErrorManager errors_{};
  bool created_ = false;
};

}  // namespace

DecodeStatus decodeJpeg(ImageSource& source, RowSink& sink) {
  const uint64_t start = source.position();
  {
    JpegDecoder decoder;
    const DecodeStatus status = decoder.decode(source, sink, nullptr);
    // A damaged file is decoded again, every row read, into a sink that can take the picture
    // again; sound files, nearly all, are decoded once.
    if (!decoder.skippedOverDamage() || !sink.restart()) return status;
  }
  source.seek(start);
  JpegDecoder decoder;
  return decoder.decode(source, sink, nullptr, true);
}

DecodeStatus measureJpeg(ImageSource& source, RowSink& sink, JpegCost& cost) {
  JpegDecoder decoder;
  return decoder.decode(source, sink, &cost);
}

uint64_t jpegMemoryToDecode(ImageSource& source) {
  const uint64_t start = source.position();
  source.setAllowances(kJpegMemoryAllowance, kJpegWorkAllowance);
  JpegHeader header;
  if (!header.read(source)) return 0;
  const jpeg_decompress_struct& cinfo = header.cinfo();
  // What the decoder refuses once the header is read, before it holds anything.
  if (cinfo.num_components != 1 && cinfo.num_components != 3 && cinfo.num_components != 4) return 0;
  if (!sizeWithinLimits(cinfo.image_width, cinfo.image_height) || !header.hasMultipleScans()) return 0;
  limitBudgetToJpeg(source, start);
  // libjpeg refuses arrays past the memory budget before it allocates them.
  const uint64_t bytes = JpegCoefficientMemory::arrayBytes(cinfo);
  return bytes <= source.budget().memory ? bytes : 0;
}

}  // namespace glimmark
