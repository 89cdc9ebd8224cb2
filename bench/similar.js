'use strict';
// The near-duplicate search on a million hashes (`npm run bench`, or alone):
//
//   node bench/similar.js [--hashes N] [--planted N] [--radius R] [--rounds N] [--sample N]
//
// Random hashes with planted near-duplicate pairs (1 to R bits apart). Times findNearPairs, which
// runs on the one JavaScript thread, and checks it against a brute-force count on a sample that
// holds some of the planted pairs. Prints figures.

const { findNearPairs, distanceOfHalves } = require('../lib/hamming-index.js');
const { generator } = require('../test/support');
const { median, option } = require('./figures.js');

const count = option('--hashes', 1000000);
const planted = option('--planted', 1000);
const radius = option('--radius', 6);
const rounds = option('--rounds', 5);
const sampleSize = option('--sample', 20000);

function plantedSet() {
  const next = generator(2024);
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
