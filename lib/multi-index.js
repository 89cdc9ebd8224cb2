'use strict';

// The arithmetic of multi-index hashing, shared by the in-memory index and the stored catalogues.
//
// A 64-bit hash is cut into chunks, most significant first. If two hashes differ in at most `within`
// bits and the chunks are probed with radii r_i such that the sum of (r_i + 1) is at least
// within + 1, then some chunk of the pair differs by at most its r_i (were every chunk i off by
// r_i + 1 or more, the hashes would be more than `within` apart). A query therefore looks up, for each
// chunk, every value within r_i bits of its own chunk value, and checks the full distance of what it
// finds. Nothing here touches storage.

const { rangeError, typeError } = require('./argument-errors.js');

// Chunks are handled as Numbers with 32-bit bit operations, so none is wider than 32 bits.
function checkLayout(layout) {
  if (!Array.isArray(layout) || layout.length === 0) throw typeError('the layout is an array of chunk widths in bits');
  let total = 0;
  for (const bits of layout) {
    if (!Number.isInteger(bits) || bits < 1 || bits > 32) {
      throw rangeError(`a chunk is a whole number of bits from 1 to 32, not ${String(bits)}`);
    }
    total += bits;
  }
  if (total !== 64) throw rangeError(`the chunk widths add up to 64 bits, not ${total}`);
}

function checkBits(bits) {
  if (!Number.isInteger(bits) || bits < 1 || bits > 32) {
    throw rangeError(`a chunk is a whole number of bits from 1 to 32, not ${String(bits)}`);
  }
}

function checkRadius(radius) {
  if (!Number.isInteger(radius) || radius < -1) throw rangeError(`a radius is a whole number from -1 up, not ${String(radius)}`);
}

// The low `bits` bits set, as an unsigned Number (1 << 32 would wrap to 1).
function lowMask(bits) {
  return bits === 32 ? 0xffffffff : 2 ** bits - 1;
}

function splitHash(hash, layout) {
  checkLayout(layout);
  if (typeof hash !== 'bigint') throw typeError(`the hash is a bigint, not ${typeof hash}`);
  if (hash < 0n || hash > 0xffffffffffffffffn) throw rangeError(`the hash ${hash} does not fit in 64 unsigned bits`);
  const hi = Number(hash >> 32n);
  const lo = Number(hash & 0xffffffffn);
  const values = new Array(layout.length);
  let low = 64; // the lowest bit of the chunk just taken, counted from the least significant bit
  for (let i = 0; i < layout.length; i++) {
    const bits = layout[i];
    low -= bits;
    let value;
    if (low >= 32) value = (hi >>> (low - 32)) & lowMask(bits);
    else if (low + bits <= 32) value = (lo >>> low) & lowMask(bits);
    else {
      // The chunk straddles the two halves: its top comes from `hi`, the rest from the top of `lo`.
      const fromLo = 32 - low;
      value = (hi & lowMask(bits - fromLo)) * 2 ** fromLo + (lo >>> low);
    }
    values[i] = value >>> 0;
  }
  return values;
}

function binomial(n, k) {
  if (k < 0 || k > n) return 0;
  let result = 1;
  for (let i = 1; i <= k; i++) result = (result * (n - k + i)) / i;
  return Math.round(result);
}

function probeCount(bits, radius) {
  checkBits(bits);
  checkRadius(radius);
  let count = 0;
  for (let k = 0; k <= Math.min(radius, bits); k++) count += binomial(bits, k);
  return count;
}

// Radii that satisfy the pigeonhole bound with the fewest probe values in all. Raising one chunk's
// radius costs C(bits, r + 1) more probes, which is not monotone in r, so a greedy choice can miss the
// best; a small dynamic programme over (chunks taken, bound covered so far) is exact.
function chooseRadii(within, layout) {
  checkLayout(layout);
  if (!Number.isInteger(within) || within < 0 || within > 64) {
    throw rangeError(`the distance is a whole number from 0 to 64, not ${String(within)}`);
  }
  const need = within + 1;
  // best[c] = fewest probes for the chunks so far covering c of the bound (capped at need).
  let best = new Array(need + 1).fill(Infinity);
  best[0] = 0;
  const picks = [];
  for (const bits of layout) {
    const next = new Array(need + 1).fill(Infinity);
    const pick = new Array(need + 1).fill(-1);
    for (let c = 0; c <= need; c++) {
      if (best[c] === Infinity) continue;
      let probes = 0;
      for (let r = -1; r <= bits; r++) {
        if (r >= 0) probes += binomial(bits, r);
        const covered = Math.min(need, c + r + 1);
        const cost = best[c] + probes;
        // The first way found to a state is kept on a tie, so the answer is stable.
        if (cost < next[covered]) {
          next[covered] = cost;
          pick[covered] = c;
        }
        // Past the bound, a larger radius only costs more.
        if (covered === need) break;
      }
    }
    picks.push(pick);
    best = next;
  }
  // The widths add up to 64 and every chunk can take radius = bits, so the bound is always reachable.
  const radii = new Array(layout.length);
  let covered = need;
  for (let i = layout.length - 1; i >= 0; i--) {
    const from = picks[i][covered];
    radii[i] = covered - from - 1;
    covered = from;
  }
  return radii;
}

function probeValues(value, bits, radius) {
  checkBits(bits);
  checkRadius(radius);
  if (!Number.isInteger(value) || value < 0 || value > lowMask(bits)) {
    throw rangeError(`the chunk value ${String(value)} does not fit in ${bits} bits`);
  }
  if (radius < 0) return [];
  const top = Math.min(radius, bits);
  const out = new Array(probeCount(bits, top));
  out[0] = value;
  let n = 1;
  if (bits <= 30) {
    // Gosper's hack walks the masks of k set bits in increasing order; below 2^31 it stays in int32.
    const limit = 1 << bits;
    for (let k = 1; k <= top; k++) {
      let mask = (1 << k) - 1;
      while (mask < limit) {
        out[n++] = value ^ mask;
        const lowest = mask & -mask;
        const carried = mask + lowest;
        mask = (((carried ^ mask) >> 2) / lowest) | carried;
      }
    }
    return out;
  }
  // 31 and 32 bits would overflow Gosper's sums, so the positions of the flipped bits are stepped
  // through like an odometer instead.
  const positions = new Int32Array(top + 1);
  for (let k = 1; k <= top; k++) {
    let mask = 0;
    for (let i = 0; i < k; i++) {
      positions[i] = i;
      mask |= 1 << i;
    }
    for (;;) {
      out[n++] = (value ^ mask) >>> 0;
      let i = k - 1;
      while (i >= 0 && positions[i] === bits - k + i) i--;
      if (i < 0) break;
      mask ^= 1 << positions[i];
      positions[i]++;
      mask |= 1 << positions[i];
      for (let j = i + 1; j < k; j++) {
        mask ^= 1 << positions[j];
        positions[j] = positions[i] + j - i;
        mask |= 1 << positions[j];
      }
    }
  }
  return out;
}

module.exports = { splitHash, chooseRadii, probeValues, probeCount };
