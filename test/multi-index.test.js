'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { splitHash, chooseRadii, probeValues, probeCount } = require('../lib/multi-index.js');

// Of a chunk XOR, which JavaScript's ^ gives as a signed 32-bit Number.
function popcount(x) {
  let count = 0;
  for (let v = x >>> 0; v; v &= v - 1) count++;
  return count;
}

// A small seeded generator, so that a failure can be replayed.
function randomSource(seed) {
  let state = seed >>> 0;
  const next32 = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  };
  return {
    hash: () => (BigInt(next32()) << 32n) | BigInt(next32()),
    below: (n) => next32() % n,
  };
}

function flipBits(hash, count, random) {
  const flipped = new Set();
  while (flipped.size < count) flipped.add(random.below(64));
  let result = hash;
  for (const bit of flipped) result ^= 1n << BigInt(bit);
  return result;
}

const layouts = [
  [16, 16, 16, 16],
  [22, 21, 21],
  [32, 32],
  [8, 8, 8, 8, 8, 8, 8, 8],
  [1, 31, 32],
  [13, 13, 13, 13, 12],
];

test('splitHash cuts the hash most significant chunk first, and the chunks put back give the hash', () => {
  assert.deepEqual(splitHash(0x0123456789abcdefn, [16, 16, 16, 16]), [0x0123, 0x4567, 0x89ab, 0xcdef]);
  assert.deepEqual(splitHash(0x0123456789abcdefn, [32, 32]), [0x01234567, 0x89abcdef]);
  assert.deepEqual(splitHash(0xffffffffffffffffn, [22, 21, 21]), [2 ** 22 - 1, 2 ** 21 - 1, 2 ** 21 - 1]);
  // 22 + 21 bits: the middle chunk straddles the two 32-bit halves.
  assert.deepEqual(splitHash(1n << 31n, [22, 21, 21]), [0, 1 << 10, 0]);
  assert.deepEqual(splitHash(1n << 32n, [22, 21, 21]), [0, 1 << 11, 0]);

  const random = randomSource(7);
  for (const layout of layouts) {
    for (let n = 0; n < 200; n++) {
      const hash = random.hash();
      const chunks = splitHash(hash, layout);
      let rebuilt = 0n;
      chunks.forEach((value, i) => {
        assert.ok(Number.isInteger(value) && value >= 0 && value < 2 ** layout[i], `${value} in ${layout[i]} bits`);
        rebuilt = (rebuilt << BigInt(layout[i])) | BigInt(value);
      });
      assert.equal(rebuilt, hash, `${hash} in ${layout}`);
    }
  }
});

test('probeValues gives every value within the radius, each once', () => {
  // Small widths against a scan of the whole chunk space.
  for (let bits = 1; bits <= 9; bits++) {
    for (const value of [0, 1, 2 ** bits - 1, Math.floor(2 ** bits / 3)]) {
      for (let radius = -1; radius <= bits + 1; radius++) {
        const expected = [];
        for (let v = 0; v < 2 ** bits; v++) if (popcount(v ^ value) <= radius) expected.push(v);
        const probes = probeValues(value, bits, radius);
        assert.deepEqual([...probes].sort((a, b) => a - b), expected, `${value} in ${bits} bits within ${radius}`);
        assert.equal(probes.length, probeCount(bits, radius));
      }
    }
  }
  // Wide chunks, where the enumeration changes method, cannot be scanned: distinct, in range and
  // within the radius, as many as the ball holds, is the same thing.
  for (const [value, bits, radius] of [
    [0x2aaaaaaa, 30, 3],
    [2 ** 30 - 1, 30, 2],
    [0x7fffffff, 31, 2],
    [0x40000001, 31, 3],
    [0xffffffff, 32, 2],
    [0x80000000, 32, 3],
    [0, 32, 1],
  ]) {
    const probes = probeValues(value, bits, radius);
    assert.equal(probes.length, probeCount(bits, radius));
    assert.equal(new Set(probes).size, probes.length, `${value} in ${bits} bits: no value twice`);
    for (const probe of probes) {
      assert.ok(Number.isInteger(probe) && probe >= 0 && probe < 2 ** bits, `${probe} fits ${bits} bits`);
      assert.ok(popcount(probe ^ value) <= radius, `${probe} is within ${radius} of ${value}`);
    }
  }
});

test('probeCount is the size of the Hamming ball', () => {
  for (const [bits, radius, count] of [
    [16, -1, 0],
    [16, 0, 1],
    [16, 1, 17],
    [16, 2, 137],
    [16, 16, 65536],
    [16, 20, 65536],
    [21, 3, 1 + 21 + 210 + 1330],
    [32, 32, 2 ** 32],
  ]) {
    assert.equal(probeCount(bits, radius), count, `${bits} bits within ${radius}`);
  }
});

test('chooseRadii keeps the pigeonhole promise: a pair within the distance meets in some chunk', () => {
  const random = randomSource(22);
  for (const layout of layouts) {
    for (const within of [0, 1, 2, 3, 6, 10, 16, 33, 64]) {
      const radii = chooseRadii(within, layout);
      assert.ok(radii.reduce((sum, r) => sum + r + 1, 0) >= within + 1, `${radii} for ${within} in ${layout}`);
      for (let distance = 0; distance <= within; distance++) {
        for (let n = 0; n < 20; n++) {
          const a = random.hash();
          const b = flipBits(a, distance, random);
          const chunksA = splitHash(a, layout);
          const chunksB = splitHash(b, layout);
          const meets = layout.some((_, i) => popcount(chunksA[i] ^ chunksB[i]) <= radii[i]);
          assert.ok(meets, `${a} and ${b}, ${distance} apart, meet in no chunk with radii ${radii}`);
        }
      }
    }
  }
});

test('chooseRadii probes no more values than the best radius vector found by brute force', () => {
  const total = (radii, layout) => radii.reduce((sum, r, i) => sum + probeCount(layout[i], r), 0);
  function bestByBruteForce(within, layout) {
    let best = Infinity;
    const radii = new Array(layout.length);
    (function walk(i, covered) {
      if (i === layout.length) {
        if (covered >= within + 1) best = Math.min(best, total(radii, layout));
        return;
      }
      for (let r = -1; r <= Math.min(layout[i], within); r++) {
        radii[i] = r;
        walk(i + 1, covered + r + 1);
      }
    })(0, 0);
    return best;
  }
  for (const [layout, distances] of [
    [[16, 16, 16, 16], [0, 1, 2, 5, 6, 7, 10, 14]],
    [[22, 21, 21], [0, 1, 2, 6, 10, 20, 40, 64]],
    [[32, 32], [0, 3, 10, 40, 64]],
    [[1, 31, 32], [0, 1, 2, 5, 9]],
    [[13, 13, 13, 13, 12], [0, 4, 6, 9]],
  ]) {
    for (const within of distances) {
      const radii = chooseRadii(within, layout);
      assert.equal(radii.length, layout.length);
      radii.forEach((r, i) => assert.ok(Number.isInteger(r) && r >= -1 && r <= layout[i], `radius ${r} of ${layout[i]} bits`));
      assert.equal(total(radii, layout), bestByBruteForce(within, layout), `${within} in ${layout}: ${radii}`);
    }
  }
});

test('bad arguments are refused with a reason', () => {
  const cases = [
    [() => splitHash(5, [32, 32]), TypeError],
    [() => splitHash(-1n, [32, 32]), RangeError],
    [() => splitHash(1n << 64n, [32, 32]), RangeError],
    [() => splitHash(0n, [16, 16, 16]), RangeError],
    [() => splitHash(0n, [64]), RangeError],
    [() => splitHash(0n, [0, 32, 32]), RangeError],
    [() => splitHash(0n, 'sixteen'), TypeError],
    [() => chooseRadii(65, [32, 32]), RangeError],
    [() => chooseRadii(-1, [32, 32]), RangeError],
    [() => chooseRadii(1.5, [32, 32]), RangeError],
    [() => probeValues(16, 4, 1), RangeError],
    [() => probeValues(-1, 4, 1), RangeError],
    [() => probeValues(1, 33, 1), RangeError],
    [() => probeValues(1, 4, -2), RangeError],
    [() => probeCount(0, 1), RangeError],
  ];
  for (const [call, kind] of cases) assert.throws(call, kind, String(call));
});
