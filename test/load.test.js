'use strict';
// Many asynchronous hashes at once: good, missing and corrupt files mixed, at most 1 000 in
// flight. Every callback must come exactly once with the right answer, and afterwards the
// process must hold no more memory (after a forced collection) and no more descriptors
// than before. And both add-ons loaded in one process: they share one engine, so what the
// threads keep of their large buffers is one figure with one bound.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const v8 = require('node:v8');
const vm = require('node:vm');

const glimmark = require('..');
const { distinctImages, repoRoot, scratchDir } = require('./support');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const TOTAL = 20000;
const IN_FLIGHT = 1000;

const residentMb = () => {
  gc();
  gc();
  return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;
};
const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;

function cases() {
  const dir = scratchDir();
  const good = distinctImages(4).map((row) => ({ file: row.file, expected: row.expected }));
  const corrupt = good.map((row, i) => {
    const file = path.join(dir, `corrupt-${i}`);
    const bytes = fs.readFileSync(row.file);
    fs.writeFileSync(file, bytes.subarray(0, bytes.length >> 1));
    return { file, expected: null }; // cut in half: "0", or a hash for a JPEG's filled-in rest
  });
  fs.writeFileSync(path.join(dir, 'garbage.png'), Buffer.from('\x89PNG\r\n\x1a\nnot really', 'latin1'));
  corrupt.push({ file: path.join(dir, 'garbage.png'), expected: '0' });
  const missing = [{ file: path.join(dir, 'missing.jpg'), expected: '0' }];
  return [...good, ...corrupt, ...missing];
}

// Runs `total` requests over the cases, never more than IN_FLIGHT at once; resolves with the
// number of calls each request's callback got and the answers it saw.
function hashMany(list, total, name = 'imageHash') {
  return new Promise((resolve) => {
    const calls = new Uint8Array(total);
    const answers = new Array(total);
    let started = 0, finished = 0, inFlight = 0, mostInFlight = 0;
    const launch = () => {
      while (inFlight < IN_FLIGHT && started < total) {
        const index = started++;
        inFlight += 1;
        mostInFlight = Math.max(mostInFlight, inFlight);
        glimmark[name](list[index % list.length].file, (error, hash) => {
          calls[index] += 1;
          if (calls[index] > 1) return;
          answers[index] = { error, hash };
          inFlight -= 1;
          finished += 1;
          if (finished === total) setTimeout(() => resolve({ calls, answers, mostInFlight }), 200);
          else launch();
        });
      }
    };
    launch();
  });
}

test('20 000 asynchronous hashes: one callback each, right answers, no memory or descriptor left behind', async (t) => {
  const list = cases();
  // The first round starts the pool threads and warms the allocator; only what grows after
  // it counts.
  const expected = new Map();
  for (const { file } of list) expected.set(file, glimmark.imageHashSync(file));
  await hashMany(list, 2000, 'imagehash');
  const fdsBefore = openDescriptors();
  const rssBefore = residentMb();
  const started = process.hrtime.bigint();

  const { calls, answers, mostInFlight } = await hashMany(list, TOTAL);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;

  assert.equal(mostInFlight, IN_FLIGHT);
  assert.ok(calls.every((count) => count === 1), 'a callback was called twice or never');
  answers.forEach(({ error, hash }, index) => {
    const { file, expected: want } = list[index % list.length];
    assert.equal(hash, expected.get(file), file);
    if (want !== null) assert.equal(hash, want, file);
    if (hash === '0') assert.equal(error.message, 'Error getting image hash');
    else assert.equal(error, undefined);
  });
  const rssAfter = residentMb();
  const fdsAfter = openDescriptors();
  t.diagnostic(`${TOTAL} requests in ${seconds.toFixed(1)} s, ${mostInFlight} in flight at most; ` +
    `resident ${rssBefore.toFixed(1)} MB before, ${rssAfter.toFixed(1)} MB after; descriptors ${fdsBefore} before, ${fdsAfter} after`);
  assert.ok(rssAfter - rssBefore < 20, `resident size grew by ${(rssAfter - rssBefore).toFixed(1)} MB`);
  assert.equal(fdsAfter, fdsBefore);
});

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => (bytes.reduce((c, byte) => CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8), 0xffffffff) ^ 0xffffffff) >>> 0;

test('both add-ons in one process share one engine: one figure of kept buffers, one bound, set through either', () => {
  // A progressive JPEG of 4224 x 3168, 4:2:2: 53 MB of coefficients, so a thread keeps a block at
  // least that large, and only one such block fits the 64 MiB that all threads may keep together.
  const inflated = 4224 * 3168 * 2 * 2;
  const big = path.join(repoRoot, 'test', 'fixtures', 'compat', 'images', 'jpeg',
    'photo-lomiri-Dragonfly-by-Bolly-4224x3168-422-progressive.jpg');
  const script = `
    const glimmark = require(${JSON.stringify(repoRoot)});
    const api = require(${JSON.stringify(path.join(repoRoot, 'lib', 'binding.js'))});
    const big = process.argv[1];
    const seen = { fresh: api.keptLargeBuffers() };
    const legacy = (file = big) => new Promise((resolve) => glimmark.imageHash(file, (error, hash) => resolve(hash)));
    const library = (file = big) => new Promise((resolve) => api.hash(file, 0, (result) => resolve(result.hash)));
    const residentBytes = () => 1024 * Number(/VmRSS:\\s+(\\d+)/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);
    (async () => {
      api.keepLargeBuffers(0);
      seen.hashes = [glimmark.imageHashSync(big)];
      seen.boundZero = api.keptLargeBuffers();
      api.keepLargeBuffers(64 << 20);
      seen.hashes.push(glimmark.imageHashSync(big));
      seen.afterLegacy = api.keptLargeBuffers();
      api.keepLargeBuffers(0);
      seen.hashes.push(glimmark.imageHashSync(big));
      seen.givenBack = api.keptLargeBuffers();
      api.keepLargeBuffers(64 << 20);
      // Four pool threads, started first, each hashing through both add-ons.
      await Promise.all([1, 2, 3, 4].flatMap(() => [legacy('/nonexistent'), library('/nonexistent')]));
      const resident = residentBytes();
      seen.hashes.push(...await Promise.all([legacy(), library(), legacy(), library(), legacy(), library(), legacy(), library()]));
      seen.afterBoth = api.keptLargeBuffers();
      seen.residentGrowth = residentBytes() - resident;
      console.log(JSON.stringify(seen));
    })();`;
  const seen = JSON.parse(execFileSync(process.execPath, ['-e', script, big],
    { encoding: 'utf8', env: { ...process.env, UV_THREADPOOL_SIZE: '4' } }));
  const MiB = 1 << 20;
  assert.equal(seen.fresh, 0);
  assert.equal(new Set(seen.hashes).size, 1, `one hash through both add-ons: ${seen.hashes}`);
  assert.notEqual(seen.hashes[0], '0');
  assert.equal(seen.boundZero, 0, 'a bound of 0 set through the library API keeps the legacy path from keeping');
  assert.ok(seen.afterLegacy >= inflated && seen.afterLegacy <= 64 * MiB,
    `what the legacy path keeps is counted where the library API sees it: ${seen.afterLegacy} bytes`);
  assert.equal(seen.givenBack, 0, 'a bound set through the library API makes the legacy path give its block back');
  assert.ok(seen.afterBoth >= inflated && seen.afterBoth <= 64 * MiB,
    `the threads of both add-ons keep ${seen.afterBoth} bytes together, where the bound is 64 MiB`);
  // What the figure leaves out would still be resident: a second block kept by the other add-on.
  assert.ok(seen.residentGrowth < seen.afterBoth + 16 * MiB,
    `the process grew by ${(seen.residentGrowth / MiB).toFixed(1)} MiB, keeping ${(seen.afterBoth / MiB).toFixed(1)} MiB`);
});
