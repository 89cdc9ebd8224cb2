'use strict';
// Many asynchronous hashes at once: good, missing and corrupt files mixed, at most 1 000 in
// flight. Every callback must come exactly once with the right answer, and afterwards the
// process must hold no more memory (after a forced collection) and no more descriptors
// than before.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const v8 = require('node:v8');
const vm = require('node:vm');

const glimmark = require('..');
const { distinctImages, scratchDir } = require('./support');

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
