'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');

const glimmark = require('..');
const { distinctImages, hashAsync, scratchDir } = require('./support');

const images = distinctImages(4);

for (const name of ['imageHash', 'imagehash']) {
  const hash = glimmark[name];

  test(`${name} throws for a missing or non-function callback, before touching the path`, async () => {
    let conversions = 0;
    const path = { toString: () => { conversions += 1; return images[0].file; } };
    let laterCalls = 0;
    const later = () => { laterCalls += 1; };
    const badCalls = [[], [path], [path, 'callback'], [path, {}], [path, null], [path, undefined, later], [later]];
    for (const args of badCalls) {
      assert.throws(() => hash(...args), (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.message, 'Callback is required and must be an Function.');
        return true;
      });
    }
    assert.equal(conversions, 0);
    await sleep(50);
    assert.equal(laterCalls, 0);
  });

  test(`${name} returns undefined and calls back with exactly (undefined, hash)`, async () => {
    let returned = null;
    const seen = await new Promise((resolve) => {
      returned = hash(images[0].file, function (...args) { resolve({ args, receiver: this }); }, 'ignored');
    });
    assert.equal(returned, undefined);
    assert.equal(seen.args.length, 2);
    assert.ok(0 in seen.args);
    assert.equal(seen.args[0], undefined);
    assert.equal(seen.args[1], images[0].expected);
    assert.equal(seen.receiver, globalThis);
  });
}

test('500 requests at once each call back exactly once, with their own result', async () => {
  const files = [...images.map((row) => row.file), path.join(scratchDir(), 'missing.png')];
  const expected = [...images.map((row) => row.expected), '0'];
  const calls = new Array(500).fill(0);
  const results = new Array(500);
  await new Promise((resolve) => {
    let outstanding = calls.length;
    calls.forEach((_, i) => {
      const fn = i % 2 ? glimmark.imageHash : glimmark.imagehash;
      fn(files[i % files.length], (error, hash) => {
        calls[i] += 1;
        results[i] = { error, hash };
        if (--outstanding === 0) resolve();
      });
    });
  });
  await sleep(50);
  assert.deepEqual(calls, new Array(500).fill(1));
  results.forEach(({ error, hash }, i) => {
    assert.equal(hash, expected[i % files.length], `request ${i}`);
    assert.equal(error === undefined, hash !== '0', `request ${i}`);
  });
});

test('the path is taken when the call is made', async () => {
  const dir = scratchDir();
  const first = path.join(dir, 'a.img');
  const second = path.join(dir, 'b.img');
  fs.copyFileSync(images[1].file, first);
  fs.copyFileSync(images[2].file, second);

  let conversions = 0;
  const changing = { toString() { conversions += 1; return first; } };
  const bytes = Buffer.from(first);
  const fromObject = hashAsync(glimmark.imageHash, changing);
  const fromBuffer = hashAsync(glimmark.imageHash, bytes);
  assert.equal(conversions, 1);
  changing.toString = () => second;
  bytes.write(second);

  assert.equal((await fromObject).args[1], images[1].expected);
  assert.equal((await fromBuffer).args[1], images[1].expected);
  assert.equal(conversions, 1);
  assert.equal(glimmark.imageHashSync(bytes), images[2].expected);
});

test('an exception thrown by the callback reaches the process, and other requests still complete', async () => {
  const thrown = new Error('thrown by the callback');
  // The test runner reports uncaught exceptions itself; take this one over for the moment.
  const runnerHandlers = process.listeners('uncaughtException');
  process.removeAllListeners('uncaughtException');
  try {
    const caught = new Promise((resolve) => process.once('uncaughtException', resolve));
    glimmark.imageHash(images[3].file, () => { throw thrown; });
    assert.equal(await caught, thrown);
    const seen = await hashAsync(glimmark.imageHash, images[3].file);
    assert.equal(seen.args[1], images[3].expected);
  } finally {
    for (const handler of runnerHandlers) process.on('uncaughtException', handler);
  }
});
