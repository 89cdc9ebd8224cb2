'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { findNearPairs, distanceOfHalves } = require('../lib/hamming-index.js');
const { groupNearDuplicates, groupWithRepresentatives } = require('../lib/near-duplicates.js');
const { distance, hashHalves } = require('../lib/hash-forms.js');
const { generator } = require('./support');

// Random hashes, a tenth of them copies of another with up to `flipLimit` bits flipped, so that the
// radius has pairs on both sides of it, bits on both halves and across block boundaries.
function hashSet(count, flipLimit, seed) {
  const next = generator(seed);
  const hi = new Uint32Array(count);
  const lo = new Uint32Array(count);
  for (let i = 0; i < count; i++) {
    hi[i] = next();
    lo[i] = next();
  }
  for (let k = 0; k < count / 10; k++) {
    const from = next() % count;
    const to = next() % count;
    hi[to] = hi[from];
    lo[to] = lo[from];
    const flips = next() % (flipLimit + 1);
    for (let f = 0; f < flips; f++) {
      const bit = next() % 64;
      if (bit < 32) lo[to] ^= 1 << bit;
      else hi[to] ^= 1 << (bit - 32);
    }
  }
  return { hi, lo };
}

function bruteForcePairs(hi, lo, radius) {
  const pairs = [];
  for (let i = 0; i < hi.length; i++) {
    for (let j = i + 1; j < hi.length; j++) {
      const d = distanceOfHalves(hi[i], lo[i], hi[j], lo[j]);
      if (d <= radius) pairs.push([i, j, d]);
    }
  }
  return pairs;
}

const byPair = (a, b) => a[0] - b[0] || a[1] - b[1];

test('finds exactly the pairs a brute-force search finds, each once', () => {
  const cases = [
    { count: 4000, radius: 0 },
    { count: 4000, radius: 1 },
    { count: 4000, radius: 6 },
    { count: 4000, radius: 10 },
    { count: 4000, radius: 17 },
    { count: 300, radius: 40 },
    { count: 40, radius: 64 },
  ];
  for (const [n, { count, radius }] of cases.entries()) {
    const { hi, lo } = hashSet(count, radius + 3, 100 + n);
    const expected = bruteForcePairs(hi, lo, radius);
    const { pairs } = findNearPairs(hi, lo, radius);
    assert.deepEqual(pairs.slice().sort(byPair), expected, `${count} hashes, radius ${radius}`);
  }
});

test('compares far fewer than all pairs on a large set', () => {
  const count = 20000;
  const { hi, lo } = hashSet(count, 8, 7);
  for (const radius of [6, 10]) {
    const { pairs, compared, plan } = findNearPairs(hi, lo, radius);
    assert.ok(plan.files, `radius ${radius} is searched through the index`);
    assert.ok(compared < (count * (count - 1)) / 2 / 20, `radius ${radius}: ${compared} comparisons`);
    assert.equal(pairs.length, bruteForcePairs(hi, lo, radius).length);
  }
});

test('sees the highest and lowest bits, and the hashes 0 and 2^64 - 1', () => {
  const texts = ['0', '1', '9223372036854775808', '18446744073709551615', '18446744073709551614'];
  const halves = texts.map((text) => hashHalves(text));
  const hi = Uint32Array.from(halves, (h) => h.hi);
  const lo = Uint32Array.from(halves, (h) => h.lo);
  assert.deepEqual(findNearPairs(hi, lo, 1).pairs.sort(byPair), [[0, 1, 1], [0, 2, 1], [3, 4, 1]]);
  assert.deepEqual(findNearPairs(hi, lo, 64).pairs.length, 10);
});

test('hash texts outside 0 .. 2^64 - 1 and radii outside 0 .. 64 are refused', () => {
  for (const text of ['', '-1', '18446744073709551616', '12ab', ' 12', 12]) {
    assert.throws(() => groupNearDuplicates([{ hash: text }, { hash: '0' }], 1), (error) => error instanceof TypeError || error instanceof RangeError, String(text));
  }
  const none = new Uint32Array(0);
  for (const radius of [-1, 65, 2.5]) assert.throws(() => findNearPairs(none, none, radius), RangeError);
});

test('groups are connected components, largest first, distances from the first image', () => {
  // a-b and b-c are 3 bits apart, a-c 6: one group at radius 3. d-e is a group of two; f is alone.
  const images = [
    { path: 'd', hash: '18446744073709551615' },
    { path: 'a', hash: '256' },
    { path: 'f', hash: '6148914691236517205' },
    { path: 'b', hash: '263' },
    { path: 'e', hash: '18446744073709551614' },
    { path: 'c', hash: '319' },
  ];
  assert.deepEqual(groupNearDuplicates(images, 3), [
    {
      images: [
        { path: 'a', hash: '256', distance: 0 },
        { path: 'b', hash: '263', distance: 3 },
        { path: 'c', hash: '319', distance: 6 },
      ],
      pairs: [[0, 1, 3], [1, 2, 3]],
    },
    {
      images: [
        { path: 'd', hash: '18446744073709551615', distance: 0 },
        { path: 'e', hash: '18446744073709551614', distance: 1 },
      ],
      pairs: [[0, 1, 1]],
    },
  ]);
  assert.equal(groupNearDuplicates(images, 2).length, 1, 'b is 3 bits from a and c, so only d-e is left');
  assert.deepEqual(groupNearDuplicates([], 10), []);
});

test('the index as a library: every query and every pair as a brute-force search finds them', () => {
  const { HashIndex } = require('glimmark/similar');
  for (const { count, radius } of [{ count: 300, radius: 8 }, { count: 5000, radius: 6 }, { count: 5000, radius: 12 }]) {
    const { hi, lo } = hashSet(count, radius + 2, count + radius);
    const text = (i) => ((BigInt(hi[i]) << 32n) | BigInt(lo[i])).toString();
    const index = new HashIndex();
    for (let i = 0; i < count; i++) index.add(`id${i}`, i % 2 ? text(i) : BigInt.asIntN(64, BigInt(text(i))));
    assert.equal(index.size, count);
    const expectedPairs = bruteForcePairs(hi, lo, radius);
    assert.deepEqual(index.pairs(radius).map(({ a, b, distance }) => [Number(a.slice(2)), Number(b.slice(2)), distance]).sort(byPair),
      expectedPairs, `${count} hashes, radius ${radius}`);
    for (let q = 0; q < count; q += 97) {
      const expected = [];
      for (let i = 0; i < count; i++) {
        const d = distanceOfHalves(hi[q], lo[q], hi[i], lo[i]);
        if (d <= radius) expected.push({ id: `id${i}`, hash: text(i), distance: d });
      }
      expected.sort((a, b) => a.distance - b.distance || Number(a.id.slice(2)) - Number(b.id.slice(2)));
      assert.deepEqual(index.query(text(q), radius), expected, `query ${q}`);
    }
  }
  // Adding after a search files the new hash too.
  const index = new HashIndex().add('a', '5');
  assert.deepEqual(index.query('1', 1).map((m) => m.id), ['a']);
  index.add('b', '3');
  assert.deepEqual(index.query('1', 1).map((m) => m.id), ['a', 'b']);
  assert.throws(() => index.query('1', 65), RangeError);
  assert.throws(() => index.add('c', 'not a hash'), TypeError);
});

test('the index changes in place: between queries, adds and removes give what a scan of the live entries gives', () => {
  const { HashIndex } = require('glimmark/similar');
  const next = generator(31);
  // Each 16-bit quarter is one of six values a bit or two apart, so that the index's buckets are
  // crowded and hold many near entries, and removing moves entries about inside them.
  const quarters = Array.from({ length: 4 }, () => {
    const base = next() & 0xffff;
    return [0, 1, 2, 0x100, 0x8001, 0x30].map((flip) => base ^ flip);
  });
  const quarter = (c) => quarters[c][next() % 6];
  const hi = Uint32Array.from({ length: 3000 }, () => ((quarter(0) << 16) | quarter(1)) >>> 0);
  const lo = Uint32Array.from({ length: 3000 }, () => ((quarter(2) << 16) | quarter(3)) >>> 0);
  const text = (i) => ((BigInt(hi[i]) << 32n) | BigInt(lo[i])).toString();
  const index = new HashIndex();
  const live = []; // [id, hash index, order of addition]
  let additions = 0;
  const add = (id, i) => {
    index.add(id, text(i));
    live.push([id, i, additions++]);
  };
  const check = (label) => {
    assert.equal(index.size, live.length, label);
    for (const radius of [0, 3, 6, 10, 20]) {
      for (let n = 0; n < 4; n++) {
        const q = next() % hi.length;
        const expected = live
          .map(([id, i, order]) => ({ id, hash: text(i), distance: distanceOfHalves(hi[q], lo[q], hi[i], lo[i]), order }))
          .filter((entry) => entry.distance <= radius)
          .sort((a, b) => a.distance - b.distance || a.order - b.order)
          .map(({ order, ...entry }) => entry);
        assert.deepEqual(index.query(text(q), radius), expected, `${label}: query ${q} within ${radius}`);
      }
    }
  };
  for (let i = 0; i < 2000; i++) add(`id${i}`, i);
  check('after the first adds');
  for (let round = 0; round < 6; round++) {
    // Take out a few hundred ids, then add new ones, which reuse the freed room but come later.
    for (let n = 0; n < 300; n++) {
      const [id] = live[next() % live.length];
      const before = live.length;
      for (let k = live.length - 1; k >= 0; k--) if (live[k][0] === id) live.splice(k, 1);
      assert.equal(index.remove(id), before - live.length);
    }
    for (let n = 0; n < 250; n++) add(`r${round}-${n}`, next() % hi.length);
    check(`round ${round}`);
  }
  // An id added more than once is several entries; a hash given takes out only those of it.
  index.add('twice', text(1)).add('twice', text(2)).add('twice', text(1));
  live.push(['twice', 1, additions++], ['twice', 2, additions++], ['twice', 1, additions++]);
  assert.equal(index.remove('twice', text(1)), 2);
  live.splice(live.length - 3, 3, ['twice', 2, additions - 2]);
  assert.equal(index.remove('twice', text(1)), 0);
  check('after removing one hash of an id');
  assert.equal(index.remove('twice'), 1);
  assert.equal(index.remove('never added'), 0);
  live.pop();
  check('at the end');
  assert.throws(() => index.remove('id1', 'not a hash'), TypeError);
});

test('flat hashes are kept apart: near one another only, and returned only when asked for', () => {
  const { HashIndex } = require('glimmark/similar');
  const index = new HashIndex()
    .add('flat-text', '0').add('near-flat', '1').add('flat-hex', '0x0000000000000000').add('other', '3').add('flat-big', 0n);
  const flatOnes = ['flat-text', 'flat-hex', 'flat-big'];
  const ids = (matches) => matches.map((match) => match.id);
  const cases = [
    // [hash, distance, options, ids found]
    ['0', 64, undefined, []],
    ['0', 0, { includeFlat: true }, flatOnes],
    ['0', 64, { includeFlat: true }, flatOnes],
    ['1', 1, undefined, ['near-flat', 'other']],
    ['1', 64, { includeFlat: true }, ['near-flat', 'other']],
    ['2', 1, {}, ['other']],
  ];
  for (const [hash, within, options, found] of cases) {
    assert.deepEqual(ids(index.query(hash, within, options)), found, `${hash} within ${within}, ${JSON.stringify(options)}`);
  }
  assert.ok(index.query('0', 3, { includeFlat: true }).every((match) => match.distance === 0 && match.hash === '0'));
  const pairs = (options) => index.pairs(2, options).map(({ a, b, distance }) => `${a}-${b}:${distance}`).sort();
  assert.deepEqual(pairs(), ['near-flat-other:1']);
  assert.deepEqual(pairs({ includeFlat: true }), ['flat-hex-flat-big:0', 'flat-text-flat-big:0', 'flat-text-flat-hex:0', 'near-flat-other:1']);
  assert.equal(index.remove('flat-hex'), 1);
  assert.deepEqual(ids(index.query('0', 0, { includeFlat: true })), ['flat-text', 'flat-big']);
  assert.equal(index.size, 4);
  for (const options of [{ includeFlat: 'yes' }, null, 'includeFlat']) {
    assert.throws(() => index.query('1', 1, options), TypeError, JSON.stringify(options));
    assert.throws(() => index.pairs(1, options), TypeError, JSON.stringify(options));
  }
});

test('the groupings leave flat images out, or with includeFlat make them one group of their own', () => {
  const { ORIENTATIONS } = require('../lib/orientations.js');
  // Eight orientation hashes: a flat image is flat every way; the others are far from everything
  // here when turned, but 'far' turned over is flat, which makes it no kin of the flat images.
  const withHashes = (image, n) => ({
    ...image,
    hashes: Object.fromEntries(ORIENTATIONS.map((name, k) => [name, k === 0 || image.hash === '0' ? image.hash
      : image.id === 'far' && name === 'flip' ? '0' : ((0x5a5a5a5a5a5a5a5an >> BigInt(n)) ^ BigInt(k)).toString()])),
  });
  const images = [
    { id: 'near-flat', hash: '3', size: 1 },
    { id: 'flat-a', hash: '0', size: 1 },
    { id: 'one', hash: '1', size: 1 },
    { id: 'flat-b', hash: '0', size: 2 },
    { id: 'far', hash: '18446744073709551615', size: 1 },
  ].map(withHashes);
  const shown = (groups) => groups.map((group) => group.images.map((image) => `${image.id}:${image.distance}`));
  const grouped = [['near-flat:0', 'one:1']];
  // A zero-padded text is as flat as '0'.
  const padded = images.map((image) => (image.id === 'flat-b' ? { ...image, hash: '0000' } : image));
  assert.deepEqual(shown(groupNearDuplicates(padded, 4)), grouped);
  assert.deepEqual(shown(groupNearDuplicates(padded, 4, { includeFlat: true })), [['near-flat:0', 'one:1'], ['flat-a:0', 'flat-b:0']]);
  for (const linkage of ['representative', 'single']) {
    for (const rotations of [false, true]) {
      const label = `${linkage}${rotations ? ', rotations' : ''}`;
      const group = (includeFlat) => shown(groupWithRepresentatives(images, 4, { linkage, rotations, includeFlat, prefer: (a, b) => b.size - a.size }));
      assert.deepEqual(group(false), grouped, label);
      assert.deepEqual(group(true), [['flat-b:0', 'flat-a:0'], ['near-flat:0', 'one:1']], label);
    }
  }
  assert.throws(() => groupWithRepresentatives(images, 4, { includeFlat: 1 }), TypeError);
  assert.throws(() => groupNearDuplicates(images, 4, { includeFlat: 'no' }), TypeError);
});

// Images over a hash set, each with a size that decides which to keep (the largest, then the earliest).
function imagesOf({ hi, lo }, seed) {
  const next = generator(seed);
  return Array.from(hi, (_, i) => ({
    id: i,
    hash: ((BigInt(hi[i]) << 32n) | BigInt(lo[i])).toString(),
    size: next() % 50,
  }));
}
const largestFirst = (a, b) => b.size - a.size;
const preferred = (a, b) => largestFirst(a, b) || a.id - b.id;

test('representative groups: every member within reach of its representative, which is the one preferred', () => {
  // a-b and b-c are 3 bits apart, a-c 6. By input order a keeps b and c stays alone; preferring b,
  // b keeps both. Connected groups would put all three together either way.
  const chain = [{ path: 'a', hash: '256', size: 1 }, { path: 'b', hash: '263', size: 2 }, { path: 'c', hash: '319', size: 1 }];
  assert.deepEqual(groupWithRepresentatives(chain, 3).map((g) => g.images.map((i) => [i.path, i.distance])), [[['a', 0], ['b', 3]]]);
  const byB = groupWithRepresentatives(chain, 3, { prefer: largestFirst });
  assert.deepEqual(byB.map((g) => g.images.map((i) => [i.path, i.distance])), [[['b', 0], ['a', 3], ['c', 3]]]);
  assert.equal(byB[0].representative, byB[0].images[0]);
  assert.deepEqual(groupWithRepresentatives(chain, 3, { linkage: 'single' }).map((g) => g.images.map((i) => [i.path, i.distance])),
    [[['a', 0], ['b', 3], ['c', 6]]]);

  for (const { count, radius } of [{ count: 3000, radius: 4 }, { count: 3000, radius: 10 }, { count: 400, radius: 30 }]) {
    const images = imagesOf(hashSet(count, radius + 3, count + radius), radius);
    const groups = groupWithRepresentatives(images, radius, { prefer: largestFirst });
    const label = `${count} images, ${radius} bits`;
    const rank = new Map([...images].sort(preferred).map((image, position) => [image.id, position]));
    const d = (a, b) => distance(a.hash, b.hash);
    const leaderOf = new Map(images.map((image) => [image.id, image])); // itself when in no group
    for (const group of groups) {
      assert.ok(group.images.length >= 2, label);
      for (const image of group.images) {
        assert.ok(!leaderOf.has(image.id) || leaderOf.get(image.id).id === image.id, `${label}: ${image.id} is in two groups`);
        leaderOf.set(image.id, group.representative);
        assert.equal(image.distance, d(image, group.representative), label);
        assert.ok(image.distance <= radius, `${label}: ${image.id} is ${image.distance} bits from its representative`);
        assert.ok(rank.get(image.id) >= rank.get(group.representative.id), `${label}: ${image.id} is preferred over its representative`);
      }
    }
    assert.deepEqual(groups.map((g) => g.images.length), groups.map((g) => g.images.length).sort((a, b) => b - a), 'largest first');
    // Taken in preferred order: an image is beyond reach of every representative (or image left alone)
    // preferred over its own representative, for one of those would have taken it first.
    const leaders = [...new Set(leaderOf.values())].sort(preferred);
    for (const image of images) {
      const own = rank.get(leaderOf.get(image.id).id);
      for (const leader of leaders) {
        if (rank.get(leader.id) >= own) break;
        assert.ok(d(image, leader) > radius, `${label}: ${image.id} is within reach of ${leader.id}, preferred over its representative`);
      }
    }
  }
});

test('single-linkage groups are the connected images, around the preferred one', () => {
  const set = hashSet(3000, 9, 77);
  const images = imagesOf(set, 5);
  const sets = Int32Array.from(images, (_, i) => i);
  const root = (i) => (sets[i] === i ? i : (sets[i] = root(sets[i])));
  for (const [i, j] of bruteForcePairs(set.hi, set.lo, 6)) sets[root(i)] = root(j);
  const components = new Map();
  images.forEach((image) => components.set(root(image.id), [...(components.get(root(image.id)) ?? []), image]));
  const expected = [...components.values()].filter((members) => members.length > 1)
    .map((members) => members.map((image) => image.id).sort((a, b) => a - b));
  const groups = groupWithRepresentatives(images, 6, { linkage: 'single', prefer: largestFirst });
  assert.deepEqual(groups.map((g) => g.images.map((image) => image.id).sort((a, b) => a - b)).sort((a, b) => a[0] - b[0]),
    expected.sort((a, b) => a[0] - b[0]));
  for (const group of groups) {
    assert.equal(group.representative.id, [...group.images].sort(preferred)[0].id);
    for (const image of group.images) assert.equal(image.distance, distance(image.hash, group.representative.hash));
  }
});

test('a cluster with millions of near pairs is grouped as well, with the representative preferred', () => {
  // 2,500 distinct hashes at most 5 bits from one: every two are within 10 bits, 3 million pairs.
  const next = generator(12);
  const base = 0x0123456789abcdefn;
  const seen = new Set();
  const cluster = [];
  while (cluster.length < 2500) {
    let hash = base;
    for (let f = 0; f < 5; f++) hash ^= 1n << BigInt(next() % 64);
    if (seen.has(hash)) continue;
    seen.add(hash);
    cluster.push({ id: cluster.length, hash: hash.toString(), size: next() % 100 });
  }
  const far = imagesOf(hashSet(200, 0, 4), 2).map((image) => ({ ...image, id: 10000 + image.id }));
  const groups = groupWithRepresentatives([...cluster, ...far], 10, { prefer: preferred });
  const [group] = groups;
  assert.equal(group.images.length, 2500);
  assert.equal(group.representative.id, [...cluster].sort(preferred)[0].id);
  for (const image of group.images) assert.equal(image.distance, distance(image.hash, group.representative.hash));
  assert.ok(groups.slice(1).every((g) => g.images.every((image) => image.id >= 10000)));
});

test('twenty thousand copies of one picture are one group: its representative and the rest', () => {
  const copies = Array.from({ length: 20000 }, (_, i) => ({ id: i, hash: '12297829382473034410', size: i === 12345 ? 2 : 1 }));
  const others = imagesOf(hashSet(100, 0, 3), 1).map((image) => ({ ...image, id: 20000 + image.id, size: 0 }));
  for (const linkage of ['representative', 'single']) {
    const [group, ...rest] = groupWithRepresentatives([...copies, ...others], 10, { linkage, prefer: largestFirst });
    assert.equal(group.images.length, 20000, linkage);
    assert.equal(group.representative.id, 12345, `${linkage}: the largest copy is kept`);
    assert.ok(group.images.every((image) => image.distance === 0), linkage);
    assert.ok(rest.every((g) => g.images.every((image) => image.id >= 20000)), linkage);
  }
  assert.deepEqual(groupWithRepresentatives([], 10), []);
  assert.throws(() => groupWithRepresentatives([], 65), RangeError);
  assert.throws(() => groupWithRepresentatives([], 10, { linkage: 'complete' }), TypeError);
  assert.throws(() => groupWithRepresentatives([{ hash: 'x' }], 10), TypeError);
});
