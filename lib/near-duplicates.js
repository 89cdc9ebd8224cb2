'use strict';

const { distanceOfHalves, findNearPairs, forEachNearPair } = require('./hamming-index.js');
const { ChunkIndex } = require('./hash-index.js');
const { hashHalves, hashValue, isHashText } = require('./hash-forms.js');

// Flat images (hash 0: one colour, or flat along one axis) share one hash that says nothing of
// likeness. They are near one another only, and grouped only when `includeFlat` asks for it.
function flatOption(options) {
  const { includeFlat = false } = options ?? {};
  if (typeof includeFlat !== 'boolean') {
    const error = new TypeError(`options.includeFlat is true or false, not ${String(includeFlat)}`);
    error.code = 'ERR_INVALID_ARG_TYPE';
    throw error;
  }
  return includeFlat;
}

// The hashes of `images` as the search keeps them, upper and lower halves apart. Zero-padded hash
// texts are taken as groupNearDuplicates has always taken them.
function halvesOf(images) {
  const hi = new Uint32Array(images.length);
  const lo = new Uint32Array(images.length);
  images.forEach((image, i) => {
    const halves = hashHalves(image.hash, { zeroPadded: true });
    hi[i] = halves.hi;
    lo[i] = halves.lo;
  });
  return { hi, lo };
}

function unionFind(count) {
  const parent = Int32Array.from({ length: count }, (_, i) => i);
  const find = (i) => {
    while (parent[i] !== i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  const union = (a, b) => {
    const rootA = find(a);
    const rootB = find(b);
    // The smaller index stays the root, so that a group's first image is its earliest one.
    if (rootA < rootB) parent[rootB] = rootA;
    else if (rootB < rootA) parent[rootA] = rootB;
  };
  return { find, union };
}

// Groups images whose hashes are within `maxDistance` bits, directly or through a chain of such images
// (the connected components of the "near" relation). `images` is [{ hash, ... }, …] with valid hash
// texts and any other fields (a path, an id). Returns the groups of two or more, largest first and then
// in the order of their first image: { images: [{ ...image, distance }], pairs: [[a, b, distance]] },
// where `distance` is from the group's first image and `pairs` are the near pairs found, as indexes into
// the group's images. Flat images are left out, or with `includeFlat` make one group of their own.
function groupNearDuplicates(images, maxDistance, options) {
  const includeFlat = flatOption(options);
  const { hi, lo } = halvesOf(images);
  const isFlat = (i) => hi[i] === 0 && lo[i] === 0;
  const searched = [];
  const flat = [];
  for (let i = 0; i < images.length; i++) (isFlat(i) ? flat : searched).push(i);
  let pairs;
  if (flat.length === 0) pairs = findNearPairs(hi, lo, maxDistance).pairs;
  else {
    const found = findNearPairs(Uint32Array.from(searched, (i) => hi[i]), Uint32Array.from(searched, (i) => lo[i]), maxDistance).pairs;
    pairs = found.map(([a, b, d]) => [searched[a], searched[b], d]);
    if (includeFlat) {
      for (let a = 0; a < flat.length; a++) for (let b = a + 1; b < flat.length; b++) pairs.push([flat[a], flat[b], 0]);
    }
  }
  const sets = unionFind(images.length);
  for (const [i, j] of pairs) sets.union(i, j);

  const roots = Int32Array.from({ length: images.length }, (_, i) => sets.find(i));
  const sizes = new Int32Array(images.length);
  for (const root of roots) sizes[root]++;
  const members = new Map();
  roots.forEach((root, i) => {
    if (sizes[root] < 2) return;
    if (!members.has(root)) members.set(root, []);
    members.get(root).push(i);
  });
  const groupOf = new Map();
  const groups = [];
  for (const [root, indexes] of members) {
    const position = new Map(indexes.map((index, k) => [index, k]));
    const group = {
      images: indexes.map((i) => ({ ...images[i], distance: distanceOfHalves(hi[root], lo[root], hi[i], lo[i]) })),
      pairs: [],
      first: root,
      position,
    };
    groupOf.set(root, group);
    groups.push(group);
  }
  for (const [i, j, d] of pairs) {
    const group = groupOf.get(sets.find(i));
    group.pairs.push([group.position.get(i), group.position.get(j), d]);
  }
  groups.sort((a, b) => b.images.length - a.images.length || a.first - b.first);
  return groups.map(({ images: groupImages, pairs: groupPairs }) => ({
    images: groupImages,
    pairs: groupPairs.sort((a, b) => a[0] - b[0] || a[1] - b[1]),
  }));
}

// The images' hashes with copies of one hash made one entry: `hi`/`lo` hold each distinct hash,
// `entryOf[i]` the entry of image i, and `first`/`next` list each entry's images in the order given.
// However many copies of one picture there are, the search then meets them once.
function distinctHashes(images, order) {
  const entries = new Map(); // decimal hash text -> entry
  const entryOf = new Int32Array(images.length);
  const hiList = [];
  const loList = [];
  images.forEach((image, i) => {
    // A decimal hash text has one spelling, so it can stand for its value without being parsed.
    const key = isHashText(image.hash) ? image.hash : hashValue(image.hash).toString();
    let entry = entries.get(key);
    if (entry === undefined) {
      const { hi, lo } = hashHalves(key);
      entry = hiList.length;
      entries.set(key, entry);
      hiList.push(hi);
      loList.push(lo);
    }
    entryOf[i] = entry;
  });
  const count = hiList.length;
  const first = new Int32Array(count).fill(-1);
  const last = new Int32Array(count).fill(-1);
  const next = new Int32Array(images.length).fill(-1);
  for (const i of order) {
    const entry = entryOf[i];
    if (first[entry] === -1) first[entry] = i;
    else next[last[entry]] = i;
    last[entry] = i;
  }
  return { hi: Uint32Array.from(hiList), lo: Uint32Array.from(loList), entryOf, first, next };
}

function checkGroupOptions(maxDistance, options) {
  if (!Number.isInteger(maxDistance) || maxDistance < 0 || maxDistance > 64) {
    const error = new RangeError(`the distance is a whole number from 0 to 64, not ${maxDistance}`);
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
  const { linkage = 'representative', prefer, rotations = false } = options ?? {};
  const includeFlat = flatOption(options);
  if (linkage !== 'representative' && linkage !== 'single') {
    const error = new TypeError(`options.linkage is 'representative' or 'single', not ${String(linkage)}`);
    error.code = 'ERR_INVALID_ARG_VALUE';
    throw error;
  }
  if (prefer !== undefined && typeof prefer !== 'function') {
    const error = new TypeError('options.prefer is a comparison function');
    error.code = 'ERR_INVALID_ARG_TYPE';
    throw error;
  }
  return { linkage, prefer, rotations, includeFlat };
}

// The transforms an image may be near another by: the eight orientations, plain first so that
// it wins a tie, or the plain hash alone.
const { ORIENTATIONS: TRANSFORMS } = require('./orientations.js');

// The halves of an image's hash under each transform it is looked for by.
function variantsOf(image, rotations) {
  if (!rotations) return null;
  if (!image.hashes) {
    const error = new TypeError('with rotations, every image has `hashes`, its eight orientations\' hashes');
    error.code = 'ERR_INVALID_ARG_VALUE';
    throw error;
  }
  return TRANSFORMS.map((name) => {
    const { hi, lo } = hashHalves(image.hashes[name]);
    return [name, hi, lo];
  });
}

// Past this many near pairs (a million, and eight more for each entry), the lists of who is near
// whom would hold far more than the index that answers one entry at a time.
const MAX_LISTED_PAIRS = (count) => 1000000 + 8 * count;

class TooManyPairs extends Error {}

// Each entry's near entries with their distances, as lists one after the other: the near entries of
// e are others[offsets[e]] .. others[offsets[e + 1] - 1]. The flat entry is near none. Null when
// there are more pairs than MAX_LISTED_PAIRS.
function nearLists(hi, lo, maxDistance, flatEntry) {
  const limit = MAX_LISTED_PAIRS(hi.length);
  const pairs = [];
  try {
    forEachNearPair(hi, lo, maxDistance, (a, b, d) => {
      if (a === flatEntry || b === flatEntry) return;
      if (pairs.length >= 3 * limit) throw new TooManyPairs();
      pairs.push(a, b, d);
    });
  } catch (error) {
    if (error instanceof TooManyPairs) return null;
    throw error;
  }
  const offsets = new Int32Array(hi.length + 1);
  for (let p = 0; p < pairs.length; p += 3) {
    offsets[pairs[p] + 1]++;
    offsets[pairs[p + 1] + 1]++;
  }
  for (let e = 0; e < hi.length; e++) offsets[e + 1] += offsets[e];
  const fill = offsets.slice(0, hi.length);
  const others = new Int32Array(offsets[hi.length]);
  const distances = new Uint8Array(offsets[hi.length]);
  for (let p = 0; p < pairs.length; p += 3) {
    const [a, b, d] = [pairs[p], pairs[p + 1], pairs[p + 2]];
    others[fill[a]] = b;
    distances[fill[a]++] = d;
    others[fill[b]] = a;
    distances[fill[b]++] = d;
  }
  return { offsets, others, distances };
}

// Groups of near-duplicates, each around a representative: the image to keep, which is the first of its
// group in the order `prefer(a, b)` gives (a comparison function as for sort; by default the order of
// `images`). `images` is [{ hash, ... }, …] with hashes in any form; other fields are kept.
//
// With linkage 'representative' (the default) every image of a group is within `maxDistance` bits of
// its representative. The most preferred image not yet in a group takes every image within reach that
// is not in one either, and so on down the order, so the representative is also the most preferred of
// its group. With linkage 'single' a group is every image linked to it by a chain of steps of at most
// `maxDistance` bits, and a member may lie further than that from the representative.
//
// With `rotations`, a mirrored or turned copy is near too: every image has `hashes` (the eight
// orientations' hashes, as imageHashes gives them), an image is near the representative when its
// plain hash is near one of the representative's eight, and each member carries the `transform`
// of the representative it is nearest to ('identity' for a plain near-duplicate).
//
// Flat images are in no group; with `includeFlat` they make one group of their own.
//
// Returns the groups of two or more, largest first and then in the order of their representatives:
// { representative, images }, where images[0] is the representative and the others follow by distance
// from it, then in preferred order, each image as { ...image, distance }. Copies of one hash are met
// once, so the time and memory grow with the number of images, not with the pairs in a large group.
function groupWithRepresentatives(images, maxDistance, options) {
  const { linkage, prefer, rotations, includeFlat } = checkGroupOptions(maxDistance, options);
  const order = Int32Array.from({ length: images.length }, (_, i) => i);
  if (prefer) order.sort((i, j) => prefer(images[i], images[j]) || i - j);
  const rank = new Int32Array(images.length);
  order.forEach((i, position) => {
    rank[i] = position;
  });
  const { hi, lo, entryOf, first, next } = distinctHashes(images, order);
  const distance = (a, b) => distanceOfHalves(hi[a], lo[a], hi[b], lo[b]);
  // All flat images share one entry, which is near itself only.
  let flatEntry = -1;
  for (let entry = 0; entry < hi.length && flatEntry === -1; entry++) if (hi[entry] === 0 && lo[entry] === 0) flatEntry = entry;

  // The index holds each distinct hash in the slot numbered as its entry (the flat one apart, where
  // no query meets it). With rotations, an entry is near a hash when one of that hash's eight
  // transforms is: each transform is one query of the index, not a pass over the pairs.
  // Without rotations every entry is looked up in turn, so the near pairs of all of them, found in
  // one pass, are the cheaper way, unless they are too many to keep.
  const neighbours = linkage === 'representative' && !rotations ? nearLists(hi, lo, maxDistance, flatEntry) : null;
  let index = null;
  if ((linkage === 'representative' || rotations) && neighbours === null) {
    index = new ChunkIndex();
    for (let entry = 0; entry < hi.length; entry++) index.insert(hi[entry], lo[entry]);
  }
  // Calls found(entry, distance, transform) for each entry near the image (whose own entry is
  // `ownEntry`), each once, by the transform that brings it nearest.
  const forEachNear = (image, ownEntry, found) => {
    if (ownEntry === flatEntry) {
      found(ownEntry, 0, rotations ? 'identity' : null);
      return;
    }
    const variants = variantsOf(image, rotations);
    if (!variants && neighbours !== null) {
      found(ownEntry, 0, null);
      const { offsets, others, distances } = neighbours;
      for (let k = offsets[ownEntry]; k < offsets[ownEntry + 1]; k++) found(others[k], distances[k], null);
      return;
    }
    if (!variants) {
      index.forEachNear(hi[ownEntry], lo[ownEntry], maxDistance, (entry, d) => found(entry, d, null));
      return;
    }
    const best = new Map(); // entry -> [distance, transform]
    for (const [name, vHi, vLo] of variants) {
      // A transform that is flat says nothing of likeness either.
      if (vHi === 0 && vLo === 0) continue;
      index.forEachNear(vHi, vLo, maxDistance, (entry, d) => {
        const known = best.get(entry);
        if (known === undefined || d < known[0]) best.set(entry, [d, name]);
      });
    }
    for (const [entry, [d, transform]] of best) found(entry, d, transform);
  };
  // How near image j is to the representative i, and by which transform.
  const relation = (i, j) => {
    const variants = variantsOf(images[i], rotations);
    if (!variants || entryOf[i] === flatEntry) return [distance(entryOf[i], entryOf[j]), variants ? 'identity' : null];
    let bestRelation = null;
    for (const [name, vHi, vLo] of variants) {
      const d = distanceOfHalves(vHi, vLo, hi[entryOf[j]], lo[entryOf[j]]);
      if (bestRelation === null || d < bestRelation[0]) bestRelation = [d, name];
    }
    return bestRelation;
  };

  const found = []; // [representative, [[image, distance, transform], ...]]
  if (linkage === 'representative') {
    const taken = new Uint8Array(hi.length);
    for (const i of order) {
      const own = entryOf[i];
      if (taken[own] || (own === flatEntry && !includeFlat)) continue;
      // i is the most preferred image not yet in a group, and the first of its own entry.
      const members = [];
      forEachNear(images[i], own, (entry, d, transform) => {
        if (taken[entry]) return;
        taken[entry] = 1;
        for (let j = first[entry]; j !== -1; j = next[j]) members.push([j, d, transform]);
      });
      if (members.length > 1) found.push([i, members]);
    }
  } else {
    const sets = unionFind(hi.length);
    if (rotations) {
      for (let entry = 0; entry < hi.length; entry++) {
        if (entry === flatEntry) continue;
        forEachNear(images[first[entry]], entry, (other) => sets.union(entry, other));
      }
    } else {
      forEachNearPair(hi, lo, maxDistance, (a, b) => {
        if (a !== flatEntry && b !== flatEntry) sets.union(a, b);
      });
    }
    const byRoot = new Map();
    for (const i of order) {
      if (entryOf[i] === flatEntry && !includeFlat) continue;
      const root = sets.find(entryOf[i]);
      let group = byRoot.get(root);
      if (group === undefined) {
        group = [i, []];
        byRoot.set(root, group);
        found.push(group);
      }
      group[1].push([i, ...relation(group[0], i)]);
    }
  }

  const groups = [];
  for (const [representative, members] of found) {
    if (members.length <= 1) continue;
    const placed = members.map(([index, d, transform]) => ({ index, distance: d, transform }));
    placed.sort((a, b) => a.distance - b.distance || rank[a.index] - rank[b.index]);
    const groupImages = placed.map(({ index, distance: d, transform }) => (transform === null
      ? { ...images[index], distance: d }
      : { ...images[index], distance: d, transform }));
    groups.push({ representative: groupImages[0], images: groupImages, rank: rank[representative] });
  }
  groups.sort((a, b) => b.images.length - a.images.length || a.rank - b.rank);
  return groups.map(({ representative, images: groupImages }) => ({ representative, images: groupImages }));
}

module.exports = { groupNearDuplicates, groupWithRepresentatives };
