// A progressive JPEG's coefficients in memory the thread keeps: what that memory held before
// must not show. Every progressive compat JPEG, whole and cut short (where the rows no scan
// reached are the zeros libjpeg's arrays start with), decodes to the same rows in a thread whose
// kept block is full of garbage as in a fresh thread, whose memory comes zeroed from the system.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "large_buffer.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::LargeBuffer;

struct Decoded {
  DecodeStatus status = DecodeStatus::CannotOpen;
  RowDigestSink rows;
  size_t keptAfter = 0;
};

// Decodes on a thread of its own, after filling the block that thread keeps with garbage when
// `dirty` is set.
Decoded decodeOnNewThread(const Bytes& jpeg, bool dirty) {
  Decoded decoded;
  std::thread([&] {
    if (dirty) {
      LargeBuffer garbage(LargeBuffer::kKeptPerThread);
      std::memset(garbage.data(), 0xA5, LargeBuffer::kKeptPerThread);
    }
    decoded.status = decodeBytes("jpeg", jpeg, decoded.rows);
    decoded.keptAfter = LargeBuffer::keptByThisThread();
  }).join();
  return decoded;
}

TEST(JpegCoefficientMemory, WhatTheKeptMemoryHeldDoesNotShow) {
  size_t decoded[2] = {0, 0};  // whole files, and files cut short, that decode
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg" || row.path.find("progressive") == std::string::npos || row.expected == "0") continue;
    const Bytes whole = readFile(compatImage(row.path));
    for (const size_t kept : {whole.size(), whole.size() / 2, whole.size() / 5}) {
      const Bytes jpeg(whole.begin(), whole.begin() + kept);
      const Decoded fresh = decodeOnNewThread(jpeg, false);
      const Decoded dirty = decodeOnNewThread(jpeg, true);
      SCOPED_TRACE(row.path + ", " + std::to_string(kept) + " of " + std::to_string(whole.size()) + " bytes");
      // A file cut short may still fail (a marker cut in half, say), but alike both times.
      ASSERT_EQ(dirty.status, fresh.status);
      EXPECT_EQ(dirty.keptAfter, LargeBuffer::kKeptPerThread) << "the decode did not use the block the thread kept";
      EXPECT_EQ(dirty.rows.digests, fresh.rows.digests);
      if (fresh.status == DecodeStatus::Ok) ++decoded[kept == whole.size() ? 0 : 1];
    }
  }
  EXPECT_GT(decoded[0], 15u) << "whole files";
  EXPECT_GT(decoded[1], 15u) << "files cut short";
}

}  // namespace
}  // namespace glimmark_test
