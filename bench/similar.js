'use strict';
// The near-duplicate search on a million hashes (`npm run bench`, or alone):
//
//   node bench/similar.js [--hashes N] [--planted N] [--radius R] [--rounds N] [--sample N]
//                         [--index-hashes N] [--images N] [--queries N] [--before DIR] [--only index]
//
// Random hashes with planted near-duplicate pairs (1 to R bits apart). Times findNearPairs, which
// runs on the one JavaScript thread, and checks it against a brute-force count on a sample that
// holds some of the planted pairs. Then HashIndex on --index-hashes hashes (filling it, the first
// query after it is filled, queries at 6 and 10 bits, one add or one remove and a query) and the
// grouping of --images images around representatives (the search `glimmark similar` runs).
// With --before DIR, a tree whose lib/ is an earlier version of these modules, both are run in
// this one process, rounds alternating, and their figures printed side by side. Prints figures.

const { findNearPairs, distanceOfHalves } = require('../lib/hamming-index.js');
const { generator } = require('../test/support');
const { median, option } = require('./figures.js');

const count = option('--hashes', 1000000);
const planted = option('--planted', 1000);
const radius = option('--radius', 6);
const rounds = option('--rounds', 5);
const sampleSize = option('--sample', 20000);

function plantedSet() {
  return plantedSetOf(count, planted);
}

function plantedSetOf(count, planted, seed = 2024) {
  const next = generator(seed);
  const hi = new Uint32Array(count);
  const lo = new Uint32Array(count);
  for (let i = 0; i < count; i++) {
    hi[i] = next();
    lo[i] = next();
  }
  // Distinct positions for both ends of every pair, each copy 1 to `radius` distinct bits away.
  const used = new Set();
  const position = () => {
    let i;
    do i = next() % count; while (used.has(i));
    used.add(i);
    return i;
  };
  const pairs = [];
  for (let k = 0; k < planted; k++) {
    const from = position();
    const to = position();
    hi[to] = hi[from];
    lo[to] = lo[from];
    const bits = new Set();
    const flips = 1 + (next() % radius);
    while (bits.size < flips) bits.add(next() % 64);
    for (const bit of bits) {
      if (bit < 32) lo[to] ^= 1 << bit;
      else hi[to] ^= 1 << (bit - 32);
    }
    pairs.push([Math.min(from, to), Math.max(from, to)]);
  }
  return { hi, lo, pairs };
}

function bruteForceCount(hi, lo) {
  let found = 0;
  for (let i = 0; i < hi.length; i++) {
    for (let j = i + 1; j < hi.length; j++) if (distanceOfHalves(hi[i], lo[i], hi[j], lo[j]) <= radius) found++;
  }
  return found;
}

function timed(fn) {
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  const result = fn();
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  const used = process.cpuUsage(cpu);
  return { result, wall, cpu: (used.user + used.system) / 1e6 };
}

const indexCount = option('--index-hashes', 1000000);
const imageCount = option('--images', 50000);
const queryCount = option('--queries', 200);
const beforeAt = process.argv.indexOf('--before');
const beforeDir = beforeAt > 0 ? process.argv[beforeAt + 1] : null;
const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : null;

function pairSearch() {
const set = plantedSet();
console.log(`\nnear-duplicate search: ${count} hashes, ${planted} planted pairs, radius ${radius} bits, ${rounds} rounds`);
const runs = [];
for (let round = 0; round < rounds; round++) runs.push(timed(() => findNearPairs(set.hi, set.lo, radius)));
const { pairs, compared, plan } = runs[0].result;
const found = new Set(pairs.map(([i, j]) => `${i},${j}`));
const missing = set.pairs.filter(([i, j]) => !found.has(`${i},${j}`)).length;
console.log(`  plan: ${plan.files ? `${plan.files.length} keys of ${plan.files[0].reduce((s, b) => s + b.width, 0)} bits, key radius ${plan.keyRadius}` : 'all pairs'}`);
console.log(`  pairs found: ${pairs.length} (planted ${planted}, of them missed: ${missing}); pairs measured: ${compared} of ${(count * (count - 1)) / 2}`);
console.log(`  time: median ${median(runs.map((r) => r.wall)).toFixed(2)} s wall, ${median(runs.map((r) => r.cpu)).toFixed(2)} s CPU (min ${Math.min(...runs.map((r) => r.wall)).toFixed(2)}, max ${Math.max(...runs.map((r) => r.wall)).toFixed(2)})`);

// The sample takes both ends of the first planted pairs and fills up with other hashes at random.
const next = generator(99);
const chosen = new Set(set.pairs.slice(0, Math.min(planted, sampleSize / 100)).flat());
while (chosen.size < Math.min(sampleSize, count)) chosen.add(next() % count);
const indexes = [...chosen];
const sampleHi = Uint32Array.from(indexes, (i) => set.hi[i]);
const sampleLo = Uint32Array.from(indexes, (i) => set.lo[i]);
const indexed = timed(() => findNearPairs(sampleHi, sampleLo, radius).pairs.length);
const brute = timed(() => bruteForceCount(sampleHi, sampleLo));
console.log(`  sample of ${indexes.length}: index ${indexed.result} pairs in ${indexed.wall.toFixed(3)} s, brute force ${brute.result} pairs in ${brute.wall.toFixed(2)} s: ${indexed.result === brute.result ? 'same count' : 'COUNTS DIFFER'}`);
if (indexed.result !== brute.result || missing > 0) process.exitCode = 1;
}

// The versions compared: this tree's lib/, and the one of --before.
const versions = [['now', require('node:path').join(__dirname, '..', 'lib')]];
if (beforeDir !== null) versions.unshift(['before', require('node:path').resolve(beforeDir, 'lib')]);
const load = (dir) => ({
  HashIndex: require(`${dir}/hash-index.js`).HashIndex,
  groupWithRepresentatives: require(`${dir}/near-duplicates.js`).groupWithRepresentatives,
});

function milliseconds(fn) {
  const start = process.hrtime.bigint();
  const result = fn();
  return { result, ms: Number(process.hrtime.bigint() - start) / 1e6 };
}

// What the heap and the array buffers hold, after a collection when node runs with --expose-gc.
// Buffers are freed by a thread of their own after the collection, hence the pause.
async function heapBytes() {
  if (global.gc) {
    global.gc();
    await new Promise((resolve) => setTimeout(resolve, 300));
    global.gc();
  }
  const { heapUsed, arrayBuffers } = process.memoryUsage();
  return heapUsed + arrayBuffers;
}

// Hashes as the library takes them (bigints), with the planted copies' partners, and probes: the
// first few planted copies, each with a partner within `radius` bits, so that every query finds one.
function hashValues(total) {
  const { hi, lo, pairs } = plantedSetOf(total, Math.min(planted, Math.floor(total / 4)), 2024 + total);
  const values = Array.from(hi, (h, i) => (BigInt(h) << 32n) | BigInt(lo[i]));
  return { values, probes: pairs.map(([i]) => values[i]) };
}

// One version's figures, in a function of its own so that nothing of its index outlives it.
async function indexFiguresOf(dir, values, probes, extra) {
  const { HashIndex } = load(dir);
  const figures = {};
  const heapBefore = await heapBytes();
  const filling = milliseconds(() => {
    const index = new HashIndex();
    for (let i = 0; i < values.length; i++) index.add(i, values[i]);
    return index;
  });
  const index = filling.result;
  figures.fill = filling.ms;
  // Without a collection before each reading, the memory figures would be noise.
  figures.memory = global.gc ? ((await heapBytes()) - heapBefore) / 1e6 : null;
  for (const within of [6, 10]) {
    figures[`first${within}`] = milliseconds(() => index.query(probes[0], within)).ms;
    const times = [];
    let found = 0;
    for (let q = 1; q < Math.min(queryCount, probes.length); q++) {
      const { result, ms } = milliseconds(() => index.query(probes[q], within));
      times.push(ms);
      found += result.length;
    }
    figures[`query${within}`] = median(times);
    figures[`found${within}`] = found;
    // What the first queries built (before: the search files of each distance asked).
    if (within === 10) figures.memoryQueried = global.gc ? ((await heapBytes()) - heapBefore) / 1e6 : null;
  }
  const addThenQuery = [];
  const removeThenQuery = [];
  for (let q = 0; q < Math.min(rounds * 4, queryCount); q++) {
    addThenQuery.push(milliseconds(() => index.add(`extra${q}`, extra[q]).query(probes[q + 1], 6)).ms);
    if (typeof index.remove === 'function') removeThenQuery.push(milliseconds(() => (index.remove(q), index.query(probes[q + 1], 6))).ms);
  }
  figures.addQuery = median(addThenQuery);
  figures.firstRemove = removeThenQuery.length > 0 ? removeThenQuery[0] : null;
  figures.removeQuery = removeThenQuery.length > 0 ? median(removeThenQuery.slice(1)) : null;
  return figures;
}

async function indexFigures() {
  const { values, probes } = hashValues(indexCount);
  const extra = hashValues(queryCount * 2 + 10).values;
  const rows = new Map();
  for (const [name, dir] of versions) rows.set(name, await indexFiguresOf(dir, values, probes, extra));
  console.log(`\nHashIndex: ${indexCount} hashes, ${queryCount} queries (planted copies, each with a partner within ${radius} bits); ms, medians`);
  const shown = [
    ['fill with add', 'fill', 0],
    ['memory held when filled (MB)', 'memory', 0],
    ['... after queries at 6, 10', 'memoryQueried', 0],
    ['first query, 6 bits', 'first6', 1],
    ['query, 6 bits', 'query6', 3],
    ['matches found, 6 bits', 'found6', 0],
    ['first query, 10 bits', 'first10', 1],
    ['query, 10 bits', 'query10', 3],
    ['matches found, 10 bits', 'found10', 0],
    ['add one + query (6 bits)', 'addQuery', 3],
    ['first remove + query', 'firstRemove', 1],
    ['remove one + query (6 bits)', 'removeQuery', 3],
  ];
  printRows(shown, rows);
  if (versions.length === 2 && (rows.get('now').found6 !== rows.get('before').found6 || rows.get('now').found10 !== rows.get('before').found10)) {
    console.log('  THE VERSIONS FIND DIFFERENT MATCHES');
    process.exitCode = 1;
  }
}

function printRows(shown, rows) {
  const names = [...rows.keys()];
  console.log(`  ${''.padEnd(30)}${names.map((name) => name.padStart(12)).join('')}${names.length === 2 ? '   now/before' : ''}`);
  for (const [label, key, digits] of shown) {
    const cells = names.map((name) => rows.get(name)[key]);
    const ratio = names.length === 2 && cells.every((v) => typeof v === 'number' && v > 0) ? `${(cells[1] / cells[0]).toPrecision(3)}x`.padStart(14) : '';
    console.log(`  ${label.padEnd(30)}${cells.map((v) => (v === null || v === undefined ? 'n/a' : v.toFixed(digits)).padStart(12)).join('')}${ratio}`);
  }
}

// The grouping of `glimmark similar`: images with planted near copies, around representatives
// chosen by size, at the command's default distance, rounds alternating between the versions.
function groupingFigures() {
  const distanceBits = 10;
  const { values } = hashValues(imageCount);
  const next = generator(7);
  const images = values.map((value, i) => ({ id: i, hash: value.toString(), size: next() % 1000 }));
  const prefer = (a, b) => b.size - a.size || a.id - b.id;
  const loaded = versions.map(([name, dir]) => [name, load(dir).groupWithRepresentatives]);
  const times = new Map(loaded.map(([name]) => [name, []]));
  const sizes = new Map();
  for (let round = 0; round < rounds; round++) {
    for (const [name, group] of round % 2 ? [...loaded].reverse() : loaded) {
      const { result, ms } = milliseconds(() => group(images, distanceBits, { prefer }));
      times.get(name).push(ms);
      sizes.set(name, result.map((g) => g.images.length).join(','));
    }
  }
  console.log(`\ngroupWithRepresentatives: ${imageCount} images, ${distanceBits} bits, ${rounds} rounds alternating; ms, medians`);
  const rows = new Map(loaded.map(([name]) => [name, { time: median(times.get(name)), groups: sizes.get(name).split(',').filter(Boolean).length }]));
  printRows([['grouping', 'time', 0], ['groups', 'groups', 0]], rows);
  if (new Set(sizes.values()).size > 1) {
    console.log('  THE VERSIONS GROUP DIFFERENTLY');
    process.exitCode = 1;
  }
}

(async () => {
  if (only === null || only === 'pairs') pairSearch();
  if (only === null || only === 'index') await indexFigures();
  if (only === null || only === 'groups') groupingFigures();
})();
