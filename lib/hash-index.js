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

// For each distance, the radius of each table (chooseRadii's) and the flips to probe there, as XOR
// masks.
const plans = new Array(65);
function planFor(radius) {
  if (plans[radius] === undefined) {
    const radii = chooseRadii(radius, LAYOUT);
    const masks = radii.map((r) => Int32Array.from(probeValues(0, CHUNK_BITS, r)));
    plans[radius] = { radii, masks, probes: masks.reduce((sum, list) => sum + list.length, 0) };
  }
  return plans[radius];
}

// The buckets of one table, all in one Int32Array of entries: bucket v holds bounds[2v + 1] entries
// from entry bounds[2v] (side by side, so that a probe reads one cache line), in a block of 2^size[v]
// entries. An entry is the half of the hash that does not hold the table's chunk, then the slot: the
// walk through a bucket reads on in the pool, and turns to the slot's own hash only for the few
// entries that half leaves within reach. (The whole hash beside the slot would take a third more
// time at 50,000 entries, where the tables then outgrow the caches; the slot alone, twice the time
// at a million.) A bucket that outgrows its block moves to one twice as large, and the block it
// leaves is kept for the next bucket of that size, so the pool grows with the entries and never
// needs compacting. An array per bucket would cost far more: V8 gives the first push of an empty
// array 17 places.
class BucketTable {
  constructor() {
    this.bounds = new Int32Array(2 * BUCKETS);
    this.size = new Int8Array(BUCKETS).fill(-1); // -1: no block yet
    this.pool = new Int32Array(2 * 1024);
    this.top = 0;
    this.freeBlocks = []; // by size: starts of blocks no bucket uses
  }

  allocate(size) {
    const free = this.freeBlocks[size];
    if (free !== undefined && free.length > 0) return free.pop();
    const places = 1 << size;
    if (2 * (this.top + places) > this.pool.length) {
      let capacity = this.pool.length * 2;
      while (2 * (this.top + places) > capacity) capacity *= 2;
      const bigger = new Int32Array(capacity);
      bigger.set(this.pool.subarray(0, 2 * this.top));
      this.pool = bigger;
    }
    const at = this.top;
    this.top += places;
    return at;
  }

  push(value, otherHalf, slot) {
    const bounds = this.bounds;
    const n = bounds[2 * value + 1];
    const size = this.size[value];
    if (size < 0 || n === 1 << size) {
      // The first block has four places: most buckets hold a few entries, and moving costs more.
      const bigger = size < 0 ? 2 : size + 1;
      const at = this.allocate(bigger);
      if (size >= 0) {
        const from = bounds[2 * value];
        this.pool.copyWithin(2 * at, 2 * from, 2 * (from + n));
        (this.freeBlocks[size] ??= []).push(from);
      }
      bounds[2 * value] = at;
      this.size[value] = bigger;
    }
    const p = 2 * (bounds[2 * value] + n);
    this.pool[p] = otherHalf;
    this.pool[p + 1] = slot;
    bounds[2 * value + 1] = n + 1;
  }

  // A bucket holds the entries that share one 16-bit value, a handful on average, so a removal finds
  // its slot by looking; the bucket's last entry fills the hole.
  remove(value, slot) {
    const from = 2 * this.bounds[2 * value];
    const last = from + 2 * (this.bounds[2 * value + 1] - 1);
    const pool = this.pool;
    let at = last;
    while (at >= from && pool[at + 1] !== slot) at -= 2;
    if (at < from) return;
    pool[at] = pool[last];
    pool[at + 1] = pool[last + 1];
    this.bounds[2 * value + 1]--;
  }
}

// Hashes in numbered slots, as their halves. A slot freed by delete is used again by a later insert.
class ChunkIndex {
  constructor() {
    this.hashes = new Uint32Array(2 * 64); // hi, lo of each slot
    this.state = new Uint8Array(64);
    this.flatPlace = new Int32Array(64); // a flat slot's place in `flat`
    this.tables = LAYOUT.map(() => new BucketTable());
    this.flat = []; // the flat slots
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
    this.flatPlace = grown(this.flatPlace, Int32Array, capacity);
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
    if (hi === 0 && lo === 0) {
      this.state[slot] = FLAT;
      this.flatPlace[slot] = this.flat.length;
      this.flat.push(slot);
      return slot;
    }
    this.state[slot] = FILED;
    for (let c = 0; c < LAYOUT.length; c++) this.tables[c].push(chunkOf(hi, lo, c), c < 2 ? lo : hi, slot);
    this.filed++;
    return slot;
  }

  delete(slot) {
    const state = this.state[slot];
    if (state === FREE) return;
    if (state === FLAT) {
      const place = this.flatPlace[slot];
      const last = this.flat.pop();
      if (last !== slot) {
        this.flat[place] = last;
        this.flatPlace[last] = place;
      }
    } else {
      const hi = this.hashes[2 * slot];
      const lo = this.hashes[2 * slot + 1];
      for (let c = 0; c < LAYOUT.length; c++) this.tables[c].remove(chunkOf(hi, lo, c), slot);
      this.filed--;
    }
    this.state[slot] = FREE;
    this.freeSlots.push(slot);
  }

  // Calls found(slot, distance) once for each filed (not flat) slot within `radius` bits of the hash
  // (hi, lo). When the probes would meet about as many entries as there are, every slot is measured
  // instead, which finds the same. Only the few hashes within reach are checked against the earlier
  // tables, which keeps the walk over the buckets free of any mark per entry.
  forEachNear(hi, lo, radius, found) {
    const { radii, masks, probes } = planFor(radius);
    const hashes = this.hashes;
    if (probes * (1 + this.filed / BUCKETS) >= this.filed) {
      for (let slot = 0; slot < this.slotCount; slot++) {
        if (this.state[slot] !== FILED) continue;
        const d = popcount32(hi ^ hashes[2 * slot]) + popcount32(lo ^ hashes[2 * slot + 1]);
        if (d <= radius) found(slot, d);
      }
      return;
    }
    for (let c = 0; c < masks.length; c++) {
      const list = masks[c];
      if (list.length === 0) continue;
      const { bounds, pool } = this.tables[c];
      const own = chunkOf(hi, lo, c);
      const inHi = c < 2;
      const otherHalf = inHi ? lo : hi;
      for (let m = 0; m < list.length; m++) {
        const at = 2 * (own ^ list[m]);
        const begin = 2 * bounds[at];
        const end = begin + 2 * bounds[at + 1];
        for (let k = begin; k < end; k += 2) {
          // The half without this table's chunk is kept beside the slot, and most entries met are
          // too far by it alone.
          const apart = popcount32(pool[k] ^ otherHalf);
          if (apart > radius) continue;
          const slot = pool[k + 1];
          const h = inHi ? hashes[2 * slot] : pool[k];
          const l = inHi ? pool[k] : hashes[2 * slot + 1];
          const d = apart + popcount32(inHi ? hi ^ h : lo ^ l);
          if (d > radius) continue;
          // A hash within reach of an earlier table's probes was met there already.
          let metBefore = false;
          for (let e = 0; e < c && !metBefore; e++) metBefore = popcount32(chunkOf(h, l, e) ^ chunkOf(hi, lo, e)) <= radii[e];
          if (!metBefore) found(slot, d);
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
    // id -> slot, or an array of slots for an id added more than once. Made at the first removal:
    // keeping it costs an index that is only ever added to a third of its filling time.
    this.slotsById = null;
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
    if (this.slotsById !== null) this.remember(id, slot);
    this.count++;
    return this;
  }

  remember(id, slot) {
    const known = this.slotsById.get(id);
    if (known === undefined) this.slotsById.set(id, slot);
    else if (typeof known === 'number') this.slotsById.set(id, [known, slot]);
    else known.push(slot);
  }

  // Takes out the entries filed under `id` (only those of `hash`, when it is given) and says how
  // many there were.
  remove(id, hash) {
    const wanted = hash === undefined ? null : hashHalves(hash);
    if (this.slotsById === null) {
      this.slotsById = new Map();
      for (let slot = 0; slot < this.core.slotCount; slot++) if (this.core.state[slot] !== FREE) this.remember(this.ids[slot], slot);
    }
    const known = this.slotsById.get(id);
    if (known === undefined) return 0;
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
