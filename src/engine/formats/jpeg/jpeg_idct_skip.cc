#include "jpeg_idct_skip.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

// Tested with the libjpeg-turbo 2.1 series. jpegint.h is not a stable interface (3.0 reworks
// the IDCT table for 12-bit samples), so any other release decodes without the skip.
#if defined(LIBJPEG_TURBO_VERSION_NUMBER) && LIBJPEG_TURBO_VERSION_NUMBER >= 2001000 && \
    LIBJPEG_TURBO_VERSION_NUMBER < 2002000 && !defined(GLIMMARK_NO_IDCT_SKIP)
#define GLIMMARK_IDCT_SKIP 1
extern "C" {
// The table of IDCT methods is libjpeg's internal interface; its header ships with the
// development files of the very library we link.
#include <jpegint.h>
}
#include <array>
#endif

namespace glimmark {

#ifdef GLIMMARK_IDCT_SKIP

// For each component, which of its block columns feed a read output column, and the IDCT
// method libjpeg chose for it.
struct JpegIdctSkip::Blocks {
  std::array<std::vector<uint8_t>, MAX_COMPONENTS> needed;
  std::array<inverse_DCT_method_ptr, MAX_COMPONENTS> inverseDct{};
};

namespace {

// Stands in for libjpeg's IDCT. A block nobody reads is filled with mid-grey instead, so that
// upsampling and colour conversion, which still run over the whole row, read defined samples.
void inverseDctOfNeededBlocks(j_decompress_ptr cinfo, jpeg_component_info* component, JCOEFPTR coefficients,
                              JSAMPARRAY output, JDIMENSION outputColumn) {
  const auto& blocks = *static_cast<const JpegIdctSkip::Blocks*>(cinfo->client_data);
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

}  // namespace

bool JpegIdctSkip::available() { return true; }

// Why swapping the table after jpeg_start_decompress is safe: start_decompress ends by
// setting up the only output pass, whose first step is the IDCT module's start_pass
// (jddctmgr.c) choosing each component's method and writing it into inverse_DCT[]. Without
// buffered-image mode or two-pass colour quantisation, neither of which is used here, no
// later pass starts, so nothing writes the table again; and the coefficient controller
// (jdcoefct.c) looks each component's method up in the table for every row of blocks, so
// the stand-in takes over from the first row decoded. The method start_pass chose is kept
// and called for every block that is needed, which therefore comes out exactly as libjpeg
// makes it.
bool JpegIdctSkip::install(jpeg_decompress_struct* cinfo, const std::vector<uint32_t>& columns) {
  if (columns.empty() || cinfo->idct == nullptr) return false;
  auto blocks = std::make_unique<Blocks>();
  for (int ci = 0; ci < cinfo->num_components; ++ci) {
    const jpeg_component_info& component = cinfo->comp_info[ci];
    // Output column x comes from component sample x * ratio, and fancy upsampling also
    // reads that sample's neighbours on either side, which may lie in the next block.
    const uint64_t ratioNum = static_cast<uint64_t>(component.h_samp_factor) * component.DCT_scaled_size;
    const uint64_t ratioDen = static_cast<uint64_t>(cinfo->max_h_samp_factor) * cinfo->min_DCT_scaled_size;
    const uint64_t blockSize = component.DCT_scaled_size;
    if (ratioNum == 0 || ratioDen == 0 || blockSize == 0) return false;
    std::vector<uint8_t>& needed = blocks->needed[ci];
    needed.assign(component.width_in_blocks, 0);
    for (const uint32_t x : columns) {
      const uint64_t sample = x * ratioNum / ratioDen;
      for (uint64_t s = sample == 0 ? 0 : sample - 1; s <= sample + 1; ++s) {
        if (s / blockSize < needed.size()) needed[s / blockSize] = 1;
      }
    }
  }
  for (int ci = 0; ci < cinfo->num_components; ++ci) {
    blocks->inverseDct[ci] = cinfo->idct->inverse_DCT[ci];
    cinfo->idct->inverse_DCT[ci] = inverseDctOfNeededBlocks;
  }
  blocks_ = std::move(blocks);
  cinfo->client_data = blocks_.get();
  return true;
}

#else

struct JpegIdctSkip::Blocks {};

bool JpegIdctSkip::available() { return false; }

bool JpegIdctSkip::install(jpeg_decompress_struct*, const std::vector<uint32_t>&) { return false; }

#endif

JpegIdctSkip::JpegIdctSkip() = default;
JpegIdctSkip::~JpegIdctSkip() = default;

}  // namespace glimmark
