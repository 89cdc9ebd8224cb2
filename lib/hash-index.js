'use strict';

// The near-duplicate index as a library: hashes filed under ids of the caller's choosing, looked up
// one at a time (every hash within a distance of a given one) or all at once (every near pair).
//
// Multi-index hashing on four 16-bit chunks (multi-index.js): every entry is filed in four tables,
// under each of its chunk values. A query within r bits visits, in each table, the buckets within
// that chunk's radius of its own chunk value (the radii add up so that any hash within r bits is in
// at least one of them) and measures the whole distance of what it meets there. Adding and removing
// change the buckets in place, so a query never rebuilds anything.
//
// Flat hashes (0: an image of one colour, or flat along one axis) all look alike whatever the
// pictures are, so they are kept apart: near one another and nothing else, and returned only when
// asked for.

const { findNearPairs } = require('./hamming-index.js');
const { hashHalves } = require('./hash-forms.js');
const { chooseRadii, probeValues } = require('./multi-index.js');

const CHUNK_BITS = 16;
const LAYOUT = [CHUNK_BITS, CHUNK_BITS, CHUNK_BITS, CHUNK_BITS];
const BUCKETS = 1 << CHUNK_BITS;

const FREE = 0;
const FILED = 1;
const FLAT = 2;

function popcount32(x) {
  x = (x - ((x >>> 1) & 0x55555555)) | 0;
  x = ((x & 0x33333333) + ((x >>> 2) & 0x33333333)) | 0;
  x = (x + (x >>> 4)) & 0x0f0f0f0f;
  return Math.imul(x, 0x01010101) >>> 24;
}

function chunkOf(hi, lo, c) {
  switch (c) {
    case 0: return hi >>> 16;
    case 1: return hi & 0xffff;
    case 2: return lo >>> 16;
    default: return lo & 0xffff;
  }
}

// For each distance, the flips to probe in each table: chooseRadii's radii as XOR masks.
const probeMasks = new Array(65);
function masksFor(radius) {
  if (probeMasks[radius] === undefined) {
    probeMasks[radius] = chooseRadii(radius, LAYOUT).map((r) => Int32Array.from(probeValues(0, CHUNK_BITS, r)));
  }
  return probeMasks[radius];
}

// Hashes in numbered slots, as their halves. A slot freed by delete is used again by a later insert.
// A bucket is a plain array of slots; `where[c][slot]` is the slot's place in its bucket of table c,
// so that deleting swaps the bucket's last slot into the hole in constant time.
class ChunkIndex {
  constructor() {
    this.hashes = new Uint32Array(2 * 64); // hi, lo of each slot
    this.state = new Uint8Array(64);
    this.where = LAYOUT.map(() => new Int32Array(64));
    this.seen = new Uint32Array(64);
    this.visit = 0;
    this.tables = LAYOUT.map(() => new Array(BUCKETS));
    this.flat = []; // the flat slots; where[0] holds each one's place here
    this.freeSlots = [];
    this.slotCount = 0; // slots ever used: every live slot is below it
    this.filed = 0; // live slots in the tables
  }

  grow() {
    const capacity = this.state.length * 2;
    const grown = (old, Type, length) => {
      const bigger = new Type(length);
      bigger.set(old);
      return bigger;
    };
    this.hashes = grown(this.hashes, Uint32Array, 2 * capacity);
    this.state = grown(this.state, Uint8Array, capacity);
    this.where = this.where.map((old) => grown(old, Int32Array, capacity));
    this.seen = grown(this.seen, Uint32Array, capacity);
  }

  insert(hi, lo) {
    let slot;
    if (this.freeSlots.length > 0) slot = this.freeSlots.pop();
    else {
      if (this.slotCount === this.state.length) this.grow();
      slot = this.slotCount++;
    }
    this.hashes[2 * slot] = hi;
    this.hashes[2 * slot + 1] = lo;
    this.seen[slot] = 0;
    if (hi === 0 && lo === 0) {
      this.state[slot] = FLAT;
      this.where[0][slot] = this.flat.length;
      this.flat.push(slot);
      return slot;
    }
    this.state[slot] = FILED;
    for (let c = 0; c < LAYOUT.length; c++) {
      const table = this.tables[c];
      const value = chunkOf(hi, lo, c);
      let bucket = table[value];
      if (bucket === undefined) {
        bucket = [];
        table[value] = bucket;
      }
      this.where[c][slot] = bucket.length;
      bucket.push(slot);
    }
    this.filed++;
    return slot;
  }

  delete(slot) {
    const state = this.state[slot];
    if (state === FREE) return;
    const lists = state === FLAT ? [this.flat] : LAYOUT.map((_, c) => this.tables[c][chunkOf(this.hashes[2 * slot], this.hashes[2 * slot + 1], c)]);
    lists.forEach((list, c) => {
      const place = this.where[c][slot];
      const last = list.pop();
      if (last !== slot) {
        list[place] = last;
        this.where[c][last] = place;
      }
    });
    if (state === FILED) this.filed--;
    this.state[slot] = FREE;
    this.freeSlots.push(slot);
  }

  // Calls found(slot, distance) once for each filed (not flat) slot within `radius` bits of the hash
  // (hi, lo). When the probes would meet about as many entries as there are, every slot is measured
  // instead, which finds the same.
  forEachNear(hi, lo, radius, found) {
    const masks = masksFor(radius);
    const perBucket = 1 + this.filed / BUCKETS;
    let probes = 0;
    for (const list of masks) probes += list.length;
    const hashes = this.hashes;
    if (probes * perBucket >= this.filed) {
      for (let slot = 0; slot < this.slotCount; slot++) {
        if (this.state[slot] !== FILED) continue;
        const d = popcount32(hi ^ hashes[2 * slot]) + popcount32(lo ^ hashes[2 * slot + 1]);
        if (d <= radius) found(slot, d);
      }
      return;
    }
    // A slot can lie in the probed buckets of several tables; `seen` marks it for this query.
    if (++this.visit === 0xffffffff) {
      this.seen.fill(0);
      this.visit = 1;
    }
    const visit = this.visit;
    const seen = this.seen;
    for (let c = 0; c < masks.length; c++) {
      const list = masks[c];
      if (list.length === 0) continue;
      const table = this.tables[c];
      const own = chunkOf(hi, lo, c);
      for (let m = 0; m < list.length; m++) {
        const bucket = table[own ^ list[m]];
        if (bucket === undefined) continue;
        for (let k = 0; k < bucket.length; k++) {
          const slot = bucket[k];
          if (seen[slot] === visit) continue;
          seen[slot] = visit;
          const d = popcount32(hi ^ hashes[2 * slot]) + popcount32(lo ^ hashes[2 * slot + 1]);
          if (d <= radius) found(slot, d);
        }
      }
    }
  }
}

function checkDistance(maxDistance) {
  if (!Number.isInteger(maxDistance) || maxDistance < 0 || maxDistance > 64) {
    const error = new RangeError(`the distance is a whole number from 0 to 64, not ${maxDistance}`);
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
}

function includeFlatOf(options) {
  if (options === undefined) return false;
  if (typeof options !== 'object' || options === null) {
    const error = new TypeError('the options are an object');
    error.code = 'ERR_INVALID_ARG_TYPE';
    throw error;
  }
  const { includeFlat = false } = options;
  if (typeof includeFlat !== 'boolean') {
    const error = new TypeError(`options.includeFlat is true or false, not ${String(includeFlat)}`);
    error.code = 'ERR_INVALID_ARG_TYPE';
    throw error;
  }
  return includeFlat;
}

class HashIndex {
  constructor() {
    this.core = new ChunkIndex();
    this.ids = []; // by slot
    this.added = []; // by slot: the order of its addition, which breaks ties between equal distances
    this.additions = 0;
    this.slotsById = new Map(); // id -> slot, or an array of slots for an id added more than once
    this.count = 0;
  }

  get size() {
    return this.count;
  }

  // Files `hash` (a hash text, '0x' hex or a bigint) under `id`, which may be anything. An id may be
  // added more than once; each addition is its own entry.
  add(id, hash) {
    const { hi, lo } = hashHalves(hash);
    const slot = this.core.insert(hi, lo);
    this.ids[slot] = id;
    this.added[slot] = this.additions++;
    const known = this.slotsById.get(id);
    if (known === undefined) this.slotsById.set(id, slot);
    else if (typeof known === 'number') this.slotsById.set(id, [known, slot]);
    else known.push(slot);
    this.count++;
    return this;
  }

  // Takes out the entries filed under `id` (only those of `hash`, when it is given) and says how
  // many there were.
  remove(id, hash) {
    const known = this.slotsById.get(id);
    if (known === undefined) return 0;
    const wanted = hash === undefined ? null : hashHalves(hash);
    const slots = typeof known === 'number' ? [known] : known;
    const kept = [];
    for (const slot of slots) {
      const hashes = this.core.hashes;
      if (wanted !== null && (hashes[2 * slot] !== wanted.hi || hashes[2 * slot + 1] !== wanted.lo)) {
        kept.push(slot);
        continue;
      }
      this.core.delete(slot);
      this.ids[slot] = undefined;
    }
    if (kept.length === 0) this.slotsById.delete(id);
    else this.slotsById.set(id, kept.length === 1 ? kept[0] : kept);
    const removed = slots.length - kept.length;
    this.count -= removed;
    return removed;
  }

  hashAt(slot) {
    return ((BigInt(this.core.hashes[2 * slot]) << 32n) | BigInt(this.core.hashes[2 * slot + 1])).toString();
  }

  // Every entry within `maxDistance` bits of `hash`: [{ id, hash, distance }], nearest first, then in
  // the order they were added. Flat entries only with `includeFlat`, and only for a flat hash.
  query(hash, maxDistance, options) {
    checkDistance(maxDistance);
    const includeFlat = includeFlatOf(options);
    const { hi, lo } = hashHalves(hash);
    const found = [];
    if (hi === 0 && lo === 0) {
      if (includeFlat) for (const slot of this.core.flat) found.push([slot, 0]);
    } else {
      this.core.forEachNear(hi, lo, maxDistance, (slot, distance) => found.push([slot, distance]));
    }
    return found
      .sort(([i, d], [j, e]) => d - e || this.added[i] - this.added[j])
      .map(([slot, distance]) => ({ id: this.ids[slot], hash: this.hashAt(slot), distance }));
  }

  // Every pair of entries at most `maxDistance` bits apart, each once: [{ a, b, distance }] with `a`
  // the id added first. Pairs of flat entries (distance 0) only with `includeFlat`.
  pairs(maxDistance, options) {
    checkDistance(maxDistance);
    const includeFlat = includeFlatOf(options);
    const { core } = this;
    const byAddition = (i, j) => this.added[i] - this.added[j];
    const slots = [];
    for (let slot = 0; slot < core.slotCount; slot++) if (core.state[slot] === FILED) slots.push(slot);
    slots.sort(byAddition);
    const hi = Uint32Array.from(slots, (slot) => core.hashes[2 * slot]);
    const lo = Uint32Array.from(slots, (slot) => core.hashes[2 * slot + 1]);
    const pairs = findNearPairs(hi, lo, maxDistance).pairs
      .map(([i, j, distance]) => ({ a: this.ids[slots[i]], b: this.ids[slots[j]], distance }));
    if (includeFlat) {
      const flat = [...core.flat].sort(byAddition);
      for (let i = 0; i < flat.length; i++) {
        for (let j = i + 1; j < flat.length; j++) pairs.push({ a: this.ids[flat[i]], b: this.ids[flat[j]], distance: 0 });
      }
    }
    return pairs;
  }
}

module.exports = { ChunkIndex, HashIndex };
