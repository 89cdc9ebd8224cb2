'use strict';

// The near-duplicate index as a library: hashes filed with ids of the caller's choosing, then looked
// up one at a time (every hash within a distance of a given one) or all at once (every near pair).
// Underneath is the multi-index search of hamming-index.js, built lazily for each distance asked
// and rebuilt after new hashes are added.

const { buildIndex, findNearPairs, queryIndex } = require('./hamming-index.js');
const { hashHalves } = require('./hash-forms.js');

function checkDistance(maxDistance) {
  if (!Number.isInteger(maxDistance) || maxDistance < 0 || maxDistance > 64) {
    const error = new RangeError(`the distance is a whole number from 0 to 64, not ${maxDistance}`);
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
}

class HashIndex {
  constructor() {
    this.ids = [];
    this.hi = new Uint32Array(16);
    this.lo = new Uint32Array(16);
    this.built = new Map(); // distance -> built index over the hashes added so far
  }

  get size() {
    return this.ids.length;
  }

  // Files `hash` (a hash text, '0x' hex or a bigint) under `id`, which may be anything. An id may be
  // added more than once; each addition is its own entry.
  add(id, hash) {
    const halves = hashHalves(hash);
    const n = this.ids.length;
    if (n === this.hi.length) {
      const grow = (old) => {
        const bigger = new Uint32Array(old.length * 2);
        bigger.set(old);
        return bigger;
      };
      this.hi = grow(this.hi);
      this.lo = grow(this.lo);
    }
    this.hi[n] = halves.hi;
    this.lo[n] = halves.lo;
    this.ids.push(id);
    this.built.clear();
    return this;
  }

  halves() {
    return { hi: this.hi.subarray(0, this.size), lo: this.lo.subarray(0, this.size) };
  }

  hashAt(i) {
    return ((BigInt(this.hi[i]) << 32n) | BigInt(this.lo[i])).toString();
  }

  // Every entry within `maxDistance` bits of `hash`: [{ id, hash, distance }], nearest first, then in
  // the order they were added.
  query(hash, maxDistance) {
    checkDistance(maxDistance);
    const wanted = hashHalves(hash);
    const { hi, lo } = this.halves();
    if (!this.built.has(maxDistance)) this.built.set(maxDistance, buildIndex(hi, lo, maxDistance));
    const found = queryIndex(this.built.get(maxDistance), hi, lo, wanted.hi, wanted.lo, maxDistance);
    return [...found]
      .sort(([i, d], [j, e]) => d - e || i - j)
      .map(([i, distance]) => ({ id: this.ids[i], hash: this.hashAt(i), distance }));
  }

  // Every pair of entries at most `maxDistance` bits apart, each once: [{ a, b, distance }] with `a`
  // the id added first.
  pairs(maxDistance) {
    checkDistance(maxDistance);
    const { hi, lo } = this.halves();
    return findNearPairs(hi, lo, maxDistance).pairs.map(([i, j, distance]) => ({ a: this.ids[i], b: this.ids[j], distance }));
  }
}

module.exports = { HashIndex };
