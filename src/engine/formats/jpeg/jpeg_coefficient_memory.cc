#include "jpeg_coefficient_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

#include "decode_limits.h"
#include "large_buffer.h"

// libjpeg hands out a virtual array as an opaque pointer to a struct of its own; ours stands in
// for it, and only these methods ever look inside.
struct jvirt_barray_control {
  JBLOCKARRAY rows;  // null until realized
  JDIMENSION rowCount;
  JDIMENSION blocksPerRow;
  JDIMENSION maxAccess;
  JDIMENSION firstUndefinedRow;
  bool preZero;
  jvirt_barray_control* next;
};

namespace glimmark {

struct JpegCoefficientMemory::State {
  j_common_ptr cinfo = nullptr;
  jpeg_memory_mgr original{};  // libjpeg's own methods
  jvirt_barray_control* arrays = nullptr;  // in the image pool, as libjpeg's would be
  LargeBuffer buffer;
  uint64_t imagePoolBytes = 0, permanentPoolBytes = 0;  // what libjpeg has asked for
};

namespace {

using State = JpegCoefficientMemory::State;

// The decompressors of this thread that use a JpegCoefficientMemory, for the methods, which
// libjpeg calls with the decompressor alone.
thread_local std::vector<State*> active;

State& stateOf(j_common_ptr cinfo) {
  for (State* state : active) {
    if (state->cinfo == cinfo) return *state;
  }
  std::abort();  // a method installed on a decompressor that has no state: a bug
}

void count(State& state, int poolId, uint64_t bytes) {
  (poolId == JPOOL_IMAGE ? state.imagePoolBytes : state.permanentPoolBytes) += bytes;
}

void* allocSmall(j_common_ptr cinfo, int poolId, size_t size) {
  State& state = stateOf(cinfo);
  count(state, poolId, size);
  return state.original.alloc_small(cinfo, poolId, size);
}

void* allocLarge(j_common_ptr cinfo, int poolId, size_t size) {
  State& state = stateOf(cinfo);
  count(state, poolId, size);
  return state.original.alloc_large(cinfo, poolId, size);
}

JSAMPARRAY allocSampleArray(j_common_ptr cinfo, int poolId, JDIMENSION samplesPerRow, JDIMENSION rows) {
  State& state = stateOf(cinfo);
  count(state, poolId, uint64_t{rows} * (uint64_t{samplesPerRow} * sizeof(JSAMPLE) + sizeof(JSAMPROW)));
  return state.original.alloc_sarray(cinfo, poolId, samplesPerRow, rows);
}

JBLOCKARRAY allocBlockArray(j_common_ptr cinfo, int poolId, JDIMENSION blocksPerRow, JDIMENSION rows) {
  State& state = stateOf(cinfo);
  count(state, poolId, uint64_t{rows} * (uint64_t{blocksPerRow} * sizeof(JBLOCK) + sizeof(JBLOCKROW)));
  return state.original.alloc_barray(cinfo, poolId, blocksPerRow, rows);
}

jvirt_barray_ptr requestBlockArray(j_common_ptr cinfo, int poolId, boolean preZero, JDIMENSION blocksPerRow,
                                   JDIMENSION rows, JDIMENSION maxAccess) {
  State& state = stateOf(cinfo);
  if (poolId != JPOOL_IMAGE) ERREXIT1(cinfo, JERR_BAD_POOL_ID, poolId);  // as libjpeg has it
  auto* array = static_cast<jvirt_barray_control*>(allocSmall(cinfo, poolId, sizeof(jvirt_barray_control)));
  *array = {nullptr, rows, blocksPerRow, maxAccess, 0, preZero != FALSE, state.arrays};
  state.arrays = array;
  return array;
}

void realizeArrays(j_common_ptr cinfo) {
  State& state = stateOf(cinfo);
  state.original.realize_virt_arrays(cinfo);  // libjpeg's sample arrays, if any
  uint64_t total = 0;
  for (const jvirt_barray_control* a = state.arrays; a != nullptr; a = a->next) {
    if (a->rows != nullptr) continue;
    uint64_t bytes = 0;
    if (!checkedMultiply(uint64_t{a->rowCount} * a->blocksPerRow, sizeof(JBLOCK), bytes)) {
      ERREXIT(cinfo, JERR_NO_BACKING_STORE);
    }
    total = saturatingAdd(total, bytes);
  }
  if (total == 0) return;
  const uint64_t allowed = cinfo->mem->max_memory_to_use > 0 ? static_cast<uint64_t>(cinfo->mem->max_memory_to_use)
                                                             : UINT64_MAX;
  const uint64_t held = saturatingAdd(state.imagePoolBytes + state.permanentPoolBytes, total);
  if (held > allowed || total > SIZE_MAX / 2) ERREXIT(cinfo, JERR_NO_BACKING_STORE);
  state.buffer = LargeBuffer(static_cast<size_t>(total));
  if (state.buffer.empty()) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  uint8_t* at = state.buffer.data();
  for (jvirt_barray_control* a = state.arrays; a != nullptr; a = a->next) {
    if (a->rows != nullptr) continue;
    a->rows = static_cast<JBLOCKARRAY>(allocSmall(cinfo, JPOOL_IMAGE, a->rowCount * sizeof(JBLOCKROW)));
    const size_t rowBytes = size_t{a->blocksPerRow} * sizeof(JBLOCK);
    for (JDIMENSION row = 0; row < a->rowCount; ++row, at += rowBytes) {
      a->rows[row] = reinterpret_cast<JBLOCKROW>(at);
    }
  }
}

JBLOCKARRAY accessBlockArray(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION startRow, JDIMENSION rows,
                             boolean writable) {
  const JDIMENSION endRow = startRow + rows;
  if (endRow > array->rowCount || rows > array->maxAccess || array->rows == nullptr) {
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  }
  // Rows past the first one never written are defined here: zeroed, when the array asks for it,
  // as they are first reached. A writer must not skip rows; a reader may look ahead.
  if (array->firstUndefinedRow < endRow) {
    JDIMENSION undefined = array->firstUndefinedRow;
    if (undefined < startRow) {
      if (writable) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
      undefined = startRow;
    }
    if (writable) array->firstUndefinedRow = endRow;
    if (array->preZero) {
      for (JDIMENSION row = undefined; row < endRow; ++row) {
        std::memset(array->rows[row], 0, size_t{array->blocksPerRow} * sizeof(JBLOCK));
      }
    } else if (!writable) {
      ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    }
  }
  return array->rows + startRow;
}

void freePool(j_common_ptr cinfo, int poolId) {
  State& state = stateOf(cinfo);
  if (poolId == JPOOL_IMAGE) {
    state.arrays = nullptr;  // their structs go with the pool
    state.buffer = LargeBuffer();
    state.imagePoolBytes = 0;
  }
  state.original.free_pool(cinfo, poolId);
}

void selfDestruct(j_common_ptr cinfo) {
  State& state = stateOf(cinfo);
  state.arrays = nullptr;
  state.buffer = LargeBuffer();
  state.original.self_destruct(cinfo);
  active.erase(std::find(active.begin(), active.end(), &state));
  state.cinfo = nullptr;
}

}  // namespace

JpegCoefficientMemory::JpegCoefficientMemory() : state_(new State) {}

uint64_t JpegCoefficientMemory::arrayBytes(const jpeg_decompress_struct& cinfo) {
  // As libjpeg's coefficient controller requests them (jdcoefct.c), and realizeArrays sizes them.
  const auto roundUp = [](uint64_t n, int to) { return to > 1 ? (n + to - 1) / to * to : n; };
  uint64_t total = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& component = cinfo.comp_info[c];
    const uint64_t blocksPerRow = roundUp(component.width_in_blocks, component.h_samp_factor);
    const uint64_t rows = roundUp(component.height_in_blocks, component.v_samp_factor);
    total = saturatingAdd(total, saturatingMultiply(saturatingMultiply(rows, blocksPerRow), sizeof(JBLOCK)));
  }
  return total;
}

JpegCoefficientMemory::~JpegCoefficientMemory() {
  const auto found = std::find(active.begin(), active.end(), state_.get());
  if (found != active.end()) active.erase(found);
}

void JpegCoefficientMemory::install(jpeg_common_struct* cinfo) {
  State& state = *state_;
  state.cinfo = cinfo;
  state.original = *cinfo->mem;
  active.push_back(&state);
  jpeg_memory_mgr& methods = *cinfo->mem;
  methods.alloc_small = allocSmall;
  methods.alloc_large = allocLarge;
  methods.alloc_sarray = allocSampleArray;
  methods.alloc_barray = allocBlockArray;
  methods.request_virt_barray = requestBlockArray;
  methods.realize_virt_arrays = realizeArrays;
  methods.access_virt_barray = accessBlockArray;
  methods.free_pool = freePool;
  methods.self_destruct = selfDestruct;
}

}  // namespace glimmark
