// The per-byte allowances of the formats that have their own (decode_limits.h): what their real
// images need a byte, with a margin, in place of the general 64. bench/format_allowances.cc
// measures the need on the compat images and prints the file that sets each figure.
#ifndef GLIMMARK_ENGINE_FORMATS_FORMAT_ALLOWANCES_H
#define GLIMMARK_ENGINE_FORMATS_FORMAT_ALLOWANCES_H

#include <cstring>

#include "decode_limits.h"

namespace glimmark {

struct FormatAllowances {
  Allowance memory;
  Allowance work;
};

// Ratios measured on the compat images, of the need beyond a decode's first megabyte (its
// fixed costs, which the floor pays for), with half as much again and at least 16: TIFF 29 for
// memory (a one-strip G4 fax), none for work; old-style JPEG in TIFF, whose reader holds a band
// of RGBA pixels as tall as a strip, 277 and 262; WebP 123 for memory (a 4096 x 4096 lossy
// photo, which holds its RGB image); GIF, BMP and PNM none.
constexpr FormatAllowances kTiffAllowances{{kMemoryAllowance.floor, 48}, {kWorkAllowance.floor, 16}};
constexpr FormatAllowances kOldJpegTiffAllowances{{kMemoryAllowance.floor, 416}, {kWorkAllowance.floor, 400}};
constexpr FormatAllowances kGifAllowances{{kMemoryAllowance.floor, 16}, {kWorkAllowance.floor, 16}};
constexpr FormatAllowances kWebpAllowances{{kMemoryAllowance.floor, 192}, {kWorkAllowance.floor, 16}};
constexpr FormatAllowances kBmpAllowances{{kMemoryAllowance.floor, 16}, {kWorkAllowance.floor, 16}};
constexpr FormatAllowances kPnmAllowances{{kMemoryAllowance.floor, 16}, {kWorkAllowance.floor, 16}};

// By the decoder table's name ("tiff-ojpeg": old-style JPEG in TIFF); the general allowances
// for the other formats.
inline FormatAllowances allowancesOf(const char* format) {
  if (std::strcmp(format, "tiff") == 0) return kTiffAllowances;
  if (std::strcmp(format, "tiff-ojpeg") == 0) return kOldJpegTiffAllowances;
  if (std::strcmp(format, "gif") == 0) return kGifAllowances;
  if (std::strcmp(format, "webp") == 0) return kWebpAllowances;
  if (std::strcmp(format, "bmp") == 0) return kBmpAllowances;
  if (std::strcmp(format, "pnm") == 0) return kPnmAllowances;
  return {kMemoryAllowance, kWorkAllowance};
}

}  // namespace glimmark

#endif
