'use strict';

// A catalogue of stored hashes and the near-duplicate search over them, whatever holds them. The
// store (SQLite or PostgreSQL) keeps rows { key, hash, chunk values, details } in a multi-index
// layout: the hash cut into chunks, an index per chunk. A query within r bits probes every chunk
// value within r_i bits of its own in each chunk (the radii chosen so that any hash within r bits
// shares one such chunk value), and the full distance of each candidate is checked here.
//
// Flat pictures hash to 0 and would all match one another and every plain upload; the store keeps
// them without chunk values, out of every probe, and a query returns them only when asked.

const { chooseRadii, probeCount, probeValues, splitHash } = require('../multi-index.js');
const { hashValue } = require('../hash-forms.js');
const { bitsApart, byDistanceThenKey, checkLimit, checkWithin, entryOf, keysOf, rowOf, typeError } = require('./entries.js');

const DEFAULT_WITHIN = 6;
const BATCH_ROWS = 20_000;
// Past this share of each chunk's values probed, reading every row is cheaper than the probes.
const SCAN_SHARE = 0.2;

function isIterable(value) {
  return value != null && (typeof value[Symbol.iterator] === 'function' || typeof value[Symbol.asyncIterator] === 'function');
}

class Catalogue {
  #store;
  #closed = false;

  constructor(store) {
    this.#store = store;
  }

  get location() {
    return this.#store.location;
  }

  get layout() {
    return [...this.#store.layout];
  }

  #open() {
    if (this.#closed) {
      const error = new Error('the catalogue is closed');
      error.code = 'ERR_GLIMMARK_CATALOGUE_CLOSED';
      throw error;
    }
    return this.#store;
  }

  #chunksOf(hash) {
    return hash === 0n ? null : splitHash(hash, this.#store.layout);
  }

  // Adds or replaces (by key) every entry; each batch is one transaction. Returns how many were
  // written. A fresh catalogue builds its chunk indexes once this first load is in.
  async add(entries) {
    const store = this.#open();
    if (!isIterable(entries)) throw typeError('add takes an iterable or async iterable of entries { key, hash, ... }');
    const batchRows = store.batchRows ?? BATCH_ROWS;
    let batch = [];
    let written = 0;
    for await (const entry of entries) {
      const row = rowOf(entry);
      row.chunks = this.#chunksOf(row.hash);
      batch.push(row);
      if (batch.length === batchRows) {
        await store.upsert(batch);
        written += batch.length;
        batch = [];
      }
    }
    if (batch.length > 0) await store.upsert(batch);
    written += batch.length;
    await store.finishLoad();
    return written;
  }

  // Hashes the files (through glimmark/promises, with its concurrency, memory bound and failOn)
  // and adds each under its path as given, with its format and size. A file that cannot be hashed
  // is reported, not added: { added, failed: [{ key, error }] }. `onResult` sees each result.
  async addFiles(paths, options = {}) {
    this.#open();
    if (!isIterable(paths)) throw typeError('addFiles takes an iterable or async iterable of paths');
    const { onResult, ...hashOptions } = options;
    const { hashEach } = require('../api.js');
    const failed = [];
    const entries = async function* () {
      for await (const result of hashEach(paths, { ordered: false, ...hashOptions })) {
        if (onResult) onResult(result);
        if (result.error) {
          failed.push({ key: String(result.input), error: result.error });
          continue;
        }
        yield { key: result.input, hash: result.hash, format: result.format, width: result.width, height: result.height };
      }
    };
    const added = await this.add(entries());
    return { added, failed };
  }

  // Removes the entries of these keys (one key, or an iterable of them); returns how many were there.
  async remove(keys) {
    const store = this.#open();
    let removed = 0;
    let batch = [];
    for await (const key of keysOf(keys)) {
      batch.push(key);
      if (batch.length === BATCH_ROWS) {
        removed += await store.remove(batch);
        batch = [];
      }
    }
    if (batch.length > 0) removed += await store.remove(batch);
    return removed;
  }

  async get(key) {
    const row = await this.#open().get(key);
    return row ? entryOf(row.key, row.hash, row.details) : undefined;
  }

  async size() {
    return this.#open().size();
  }

  // The stored entries within `within` bits of `hash`: [{ key, hash, distance, ...details }], by
  // distance then key, at most `limit` of them; flat hashes only with `includeFlat`.
  async near(hash, options = {}) {
    const found = await this.#nearOne(hashValue(hash), options);
    return this.#withDetails(found);
  }

  async #nearOne(query, { within = DEFAULT_WITHIN, limit, includeFlat = false } = {}) {
    const store = this.#open();
    checkWithin(within);
    limit = checkLimit(limit);
    await store.finishLoad();
    const { layout } = store;
    const found = new Map();
    const take = (key, hash) => {
      if (hash === 0n || found.has(key)) return;
      const distance = bitsApart(hash, query);
      if (distance <= within) found.set(key, { key, hash, distance });
    };
    const radii = chooseRadii(within, layout);
    const share = radii.reduce((sum, radius, i) => sum + probeCount(layout[i], radius) / 2 ** layout[i], 0);
    if (share > SCAN_SHARE * layout.length) {
      for await (const rows of store.scan()) for (const [key, hash] of rows) take(key, hash);
    } else {
      const chunks = splitHash(query, layout);
      const probes = chunks.map((value, i) => probeValues(value, layout[i], radii[i]));
      for (const [key, hash] of await store.candidates(probes, query, within)) take(key, hash);
    }
    const flatDistance = bitsApart(0n, query);
    if (includeFlat && flatDistance <= within) {
      for (const key of await store.flatKeys()) found.set(key, { key, hash: 0n, distance: flatDistance });
    }
    const sorted = [...found.values()].sort(byDistanceThenKey);
    return sorted.length > limit ? sorted.slice(0, limit) : sorted;
  }

  async #withDetails(found) {
    if (found.length === 0) return [];
    const details = await this.#store.details(found.map((entry) => entry.key));
    return found.map(({ key, hash, distance }) => entryOf(key, hash, details.get(key), distance));
  }

  // near() for an image: its hash, or with `rotations` the hashes of its eight orientations from
  // one decode, so that a turned or mirrored copy is found too (each entry once, at its least
  // distance). `failOn` and `signal` go to the hashing.
  async nearFile(input, options = {}) {
    this.#open();
    const { rotations = false, failOn, signal, ...query } = options;
    const api = require('../api.js');
    if (!rotations) return this.near(await api.imageHash(input, { failOn, signal }), query);
    const { orientation, ...hashes } = await api.imageHashes(input, { failOn, signal });
    const best = new Map();
    for (const hash of new Set(Object.values(hashes))) {
      for (const entry of await this.#nearOne(hashValue(hash), query)) {
        const seen = best.get(entry.key);
        if (!seen || entry.distance < seen.distance) best.set(entry.key, entry);
      }
    }
    const sorted = [...best.values()].sort(byDistanceThenKey);
    const limit = checkLimit(query.limit);
    return this.#withDetails(sorted.length > limit ? sorted.slice(0, limit) : sorted);
  }

  // The near-duplicate groups of the whole catalogue: entries within `within` bits of one another,
  // directly or through a chain of them, two or more to a group. Groups come one at a time, in the
  // key order of their first entry, each { entries: [{ key, hash, distance, ...details }] } with
  // the distance from that first entry. Flat hashes are left out.
  async *groups(options = {}) {
    const store = this.#open();
    const within = checkWithin(options.within ?? DEFAULT_WITHIN);
    await store.finishLoad();
    const grouped = new Set();
    for await (const rows of store.scan({ ordered: true })) {
      for (const [key, hash] of rows) {
        if (hash === 0n || grouped.has(key)) continue;
        const members = new Map([[key, { key, hash, distance: 0 }]]);
        const queue = [hash];
        const asked = new Set([hash]);
        while (queue.length > 0) {
          for (const near of await this.#nearOne(queue.pop(), { within })) {
            if (members.has(near.key)) continue;
            members.set(near.key, { key: near.key, hash: near.hash, distance: bitsApart(near.hash, hash) });
            if (!asked.has(near.hash)) {
              asked.add(near.hash);
              queue.push(near.hash);
            }
          }
        }
        for (const member of members.keys()) grouped.add(member);
        if (members.size < 2) continue;
        const first = members.get(key);
        members.delete(key);
        const rest = [...members.values()].sort(byDistanceThenKey);
        yield { entries: await this.#withDetails([first, ...rest]) };
      }
    }
  }

  async close() {
    if (this.#closed) return;
    this.#closed = true;
    await this.#store.close();
  }
}

module.exports = { Catalogue, DEFAULT_WITHIN };
