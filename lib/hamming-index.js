'use strict';

// Finds every pair of 64-bit hashes within a Hamming radius without comparing all pairs.
//
// Multi-index hashing: the 64 bits are cut into m blocks. If two hashes differ in at most r bits, the q
// blocks where they differ least differ in at most s bits together (s is small: with r = 6 and m = 8, at
// least two blocks are equal, so s = 0 for q = 2). Filing the hashes under the value of every choice of q
// blocks, each hash then only meets the hashes filed within s bits of its own key in one of the files.
// Hashes are held as two 32-bit halves because BigInt arithmetic is far too slow for millions of them.

// A key of w bits needs a table of 2^w + 1 offsets; past 22 bits the table outgrows any gain.
const MAX_KEY_BITS = 22;
// Keeps the planner from choosing thousands of files for a small saving.
const MAX_FILES = 256;

function popcount32(x) {
  x = (x - ((x >>> 1) & 0x55555555)) | 0;
  x = ((x & 0x33333333) + ((x >>> 2) & 0x33333333)) | 0;
  x = (x + (x >>> 4)) & 0x0f0f0f0f;
  return Math.imul(x, 0x01010101) >>> 24;
}

function distanceOfHalves(hiA, loA, hiB, loB) {
  return popcount32((hiA ^ hiB) >>> 0) + popcount32((loA ^ loB) >>> 0);
}

function binomial(n, k) {
  let result = 1;
  for (let i = 1; i <= k; i++) result = (result * (n - k + i)) / i;
  return result;
}

function ballSize(width, radius) {
  let size = 0;
  for (let k = 0; k <= Math.min(radius, width); k++) size += binomial(width, k);
  return size;
}

function splitIntoBlocks(count) {
  const blocks = [];
  let start = 0;
  for (let k = 0; k < count; k++) {
    const width = Math.floor(64 / count) + (k < 64 % count ? 1 : 0);
    blocks.push({ start, width });
    start += width;
  }
  return blocks;
}

function choose(items, count) {
  if (count === 0) return [[]];
  const result = [];
  items.forEach((item, i) => {
    for (const rest of choose(items.slice(i + 1), count - 1)) result.push([item, ...rest]);
  });
  return result;
}

// The most that the q least different of m blocks can differ by in all, for hashes r bits apart: the
// r bits spread as evenly as they can be, floor(r/m) to each block and one more to r mod m of them.
function keyRadius(radius, blockCount, keyBlocks) {
  const each = Math.floor(radius / blockCount);
  const withOneMore = radius % blockCount;
  return keyBlocks * each + Math.max(0, keyBlocks - (blockCount - withOneMore));
}

// Rough relative costs of filing one hash, probing one key value and meeting one pair.
const COST = { file: 4, probe: 2, meet: 1 };

// Picks the blocks and keys with the least expected work for evenly spread hashes. When the radius is so
// large that no split prunes anything, or there are only a handful of hashes, meeting every pair is the
// cheaper plan, and the result is the same.
function planSearch(count, radius) {
  const pairs = (count * (count - 1)) / 2;
  let best = { files: null, keyRadius: radius, cost: pairs * COST.meet };
  for (let m = 2; m <= 16; m++) {
    const blocks = splitIntoBlocks(m);
    for (let q = 1; q <= m; q++) {
      const keyBits = Math.ceil(64 / m) * q;
      if (keyBits > MAX_KEY_BITS) break;
      if (binomial(m, q) > MAX_FILES) break;
      const s = keyRadius(radius, m, q);
      const probes = ballSize(keyBits, s);
      const perFile = count * COST.file + 2 ** keyBits + count * probes * COST.probe +
        pairs * (probes / 2 ** keyBits) * COST.meet;
      const cost = binomial(m, q) * perFile;
      if (cost < best.cost) {
        best = { files: choose(blocks, q), keyRadius: s, cost };
      }
    }
  }
  return best;
}

function blockValue(hi, lo, start, width) {
  const mask = width === 32 ? 0xffffffff : (1 << width) - 1;
  if (start >= 32) return ((hi >>> (start - 32)) & mask) >>> 0;
  if (start + width <= 32) return ((lo >>> start) & mask) >>> 0;
  return (((lo >>> start) | (hi << (32 - start))) & mask) >>> 0;
}

function keyValue(hi, lo, blocks) {
  let key = 0;
  for (const { start, width } of blocks) key = ((key << width) | blockValue(hi, lo, start, width)) >>> 0;
  return key;
}

function keyWidth(blocks) {
  return blocks.reduce((sum, { width }) => sum + width, 0);
}

function blockValues(hi, lo, { start, width }) {
  const values = new Uint32Array(hi.length);
  for (let i = 0; i < hi.length; i++) values[i] = blockValue(hi[i], lo[i], start, width);
  return values;
}

// Files the hashes by key, counting-sort style: bucket v holds entries offsets[v] .. offsets[v+1] - 1,
// and entry p is (upper half, lower half, index) at entries[3p], [3p+1], [3p+2]. Keeping the three
// together makes filing one scattered write per hash and the join one sequential read per bucket.
function fileByKey(hi, lo, chosenValues, chosenWidths) {
  const n = hi.length;
  const keys = new Uint32Array(n);
  for (let c = 0; c < chosenValues.length; c++) {
    const values = chosenValues[c];
    const width = chosenWidths[c];
    for (let i = 0; i < n; i++) keys[i] = ((keys[i] << width) | values[i]) >>> 0;
  }
  const offsets = new Int32Array(2 ** chosenWidths.reduce((a, b) => a + b, 0) + 1);
  for (let i = 0; i < n; i++) offsets[keys[i] + 1]++;
  for (let v = 1; v < offsets.length; v++) offsets[v] += offsets[v - 1];
  const next = offsets.slice(0, offsets.length - 1);
  const entries = new Uint32Array(3 * n);
  for (let i = 0; i < n; i++) {
    const p = 3 * next[keys[i]]++;
    entries[p] = hi[i];
    entries[p + 1] = lo[i];
    entries[p + 2] = i;
  }
  return { offsets, entries };
}

function masksWithin(width, radius) {
  const masks = [0];
  for (let weight = 1; weight <= Math.min(radius, width); weight++) {
    const extend = (mask, from, left) => {
      if (left === 0) {
        masks.push(mask >>> 0);
        return;
      }
      for (let bit = from; bit < width; bit++) extend(mask | (1 << bit), bit + 1, left - 1);
    };
    extend(0, 0, weight);
  }
  return Uint32Array.from(masks);
}

function allPairs(hi, lo, radius, onPair) {
  const n = hi.length;
  for (let i = 0; i < n; i++) {
    const hiI = hi[i];
    const loI = lo[i];
    for (let j = i + 1; j < n; j++) {
      const d = distanceOfHalves(hiI, loI, hi[j], lo[j]);
      if (d <= radius) onPair(i, j, d);
    }
  }
  return (n * (n - 1)) / 2;
}

// Meets, bucket by bucket, the hashes that share a key and those whose keys are within the masks' reach,
// and reports the pairs within the radius. Walking the buckets in order keeps every read sequential, which
// matters more than anything else once the set is larger than the caches.
function joinFile({ offsets, entries }, masks, radius, onNear) {
  let compared = 0;
  const buckets = offsets.length - 1;
  for (let b = 0; b < buckets; b++) {
    const start = 3 * offsets[b];
    const end = 3 * offsets[b + 1];
    if (start === end) continue;
    for (let p = start; p < end; p += 3) {
      const hiP = entries[p];
      const loP = entries[p + 1];
      for (let q = p + 3; q < end; q += 3) {
        const d = distanceOfHalves(hiP, loP, entries[q], entries[q + 1]);
        if (d <= radius) onNear(entries[p + 2], entries[q + 2], d);
      }
    }
    const size = (end - start) / 3;
    compared += (size * (size - 1)) / 2;
    for (let t = 1; t < masks.length; t++) {
      const other = (b ^ masks[t]) >>> 0;
      if (other < b) continue;
      const otherStart = 3 * offsets[other];
      const otherEnd = 3 * offsets[other + 1];
      for (let p = start; p < end; p += 3) {
        const hiP = entries[p];
        const loP = entries[p + 1];
        for (let q = otherStart; q < otherEnd; q += 3) {
          const d = distanceOfHalves(hiP, loP, entries[q], entries[q + 1]);
          if (d <= radius) onNear(entries[p + 2], entries[q + 2], d);
        }
      }
      compared += (size * (otherEnd - otherStart)) / 3;
    }
  }
  return compared;
}

// Calls onPair(i, j, distance) with i < j for every pair within the radius, each pair once, and
// returns { compared: how many pairs were measured, plan }. `hi` and `lo` are Uint32Arrays holding the
// upper and lower halves of each hash. Nothing is kept per pair, so a caller that only folds the pairs
// (into connected groups, say) needs no memory for them.
function forEachNearPair(hi, lo, radius, onPair) {
  if (!Number.isInteger(radius) || radius < 0 || radius > 64) {
    throw new RangeError(`radius must be an integer from 0 to 64, not ${radius}`);
  }
  const plan = planSearch(hi.length, radius);
  if (!plan.files) return { compared: allPairs(hi, lo, radius, onPair), plan };

  const fileCount = plan.files.length;
  const s = plan.keyRadius;
  // A pair can be near in several files; it is kept only from the first one, so it is reported once.
  const firstNearFile = (i, j) => {
    for (let f = 0; f < fileCount; f++) {
      const blocks = plan.files[f];
      const differ = (keyValue(hi[i], lo[i], blocks) ^ keyValue(hi[j], lo[j], blocks)) >>> 0;
      if (popcount32(differ) <= s) return f;
    }
    return -1;
  };

  const blocks = [...new Set(plan.files.flat())];
  const valuesOf = new Map(blocks.map((block) => [block, blockValues(hi, lo, block)]));
  let compared = 0;
  for (let f = 0; f < fileCount; f++) {
    const chosen = plan.files[f];
    const masks = masksWithin(keyWidth(chosen), s);
    const file = fileByKey(hi, lo, chosen.map((block) => valuesOf.get(block)), chosen.map((block) => block.width));
    compared += joinFile(file, masks, radius, (a, b, d) => {
      const i = Math.min(a, b);
      const j = Math.max(a, b);
      if (firstNearFile(i, j) === f) onPair(i, j, d);
    });
  }
  return { compared, plan };
}

// Returns { pairs: [[i, j, distance], …] with i < j, each pair once; compared; plan }.
function findNearPairs(hi, lo, radius) {
  const pairs = [];
  const { compared, plan } = forEachNearPair(hi, lo, radius, (i, j, d) => pairs.push([i, j, d]));
  return { pairs, compared, plan };
}

module.exports = {
  distanceOfHalves,
  findNearPairs,
  forEachNearPair,
};
