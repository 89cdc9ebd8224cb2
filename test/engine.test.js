'use strict';

// lib/engine.js, the one way the package's programs reach the add-on beyond hashing: thumbnails,
// the memory settings, the plain pooled hash and the phrases for statuses.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const binding = require('../lib/binding.js');
const engine = require('../lib/engine.js');
const { jpegSize, png } = require('./helpers/bytes.js');
const { distinctImages } = require('./support');

test('a thumbnail fits the side asked for, keeps the picture\'s shape, and is null for what is no image', async () => {
  const [image] = distinctImages(1);
  const { width, height } = engine.hashSync(image.file);
  // A wide gray picture made here, from a path and from bytes.
  const wide = png(Array.from({ length: 20 }, (_, y) => Array.from({ length: 60 }, (_, x) => (x * 4 + y * 3) & 0xff)));
  for (const [input, shape, side] of [[image.file, { width, height }, 64], [fs.readFileSync(image.file), { width, height }, 1], [wide, { width: 60, height: 20 }, 30]]) {
    const made = await engine.thumbnail(input, { side });
    assert.deepEqual(jpegSize(made.jpeg), { width: made.width, height: made.height });
    assert.equal(Math.max(made.width, made.height), Math.min(side, Math.max(shape.width, shape.height)));
    const ratio = shape.width / shape.height;
    assert.ok(Math.abs(made.width / made.height - ratio) <= ratio / Math.min(made.width, made.height) + 1e-9, `${made.width}x${made.height} for ${shape.width}x${shape.height}`);
  }
  assert.equal(await engine.thumbnail(Buffer.from('no picture'), { side: 16 }), null);
  assert.equal(await engine.thumbnail('/nonexistent/a.jpg', { side: 16 }), null);
  for (const options of [{}, { side: 0 }, { side: 1025 }, { side: 16, quality: 0 }, { side: 16, quality: 101 }, { side: 1.5 }]) {
    assert.throws(() => engine.thumbnail(image.file, options), { code: 'ERR_OUT_OF_RANGE' }, JSON.stringify(options));
  }
});

test('the plain hash on the pool is the engine\'s own result, and each call reaches the add-on as made', async () => {
  const [image] = distinctImages(1);
  const original = binding.hash;
  const seen = [];
  binding.hash = (input, mode, done) => {
    seen.push(mode);
    original(input, mode, done);
  };
  try {
    assert.deepEqual(await engine.hash(image.file), engine.hashSync(image.file));
    assert.equal((await engine.hash(image.file, 2)).hashes.identity, image.expected);
  } finally {
    binding.hash = original;
  }
  assert.deepEqual(seen, [0, 2]);
  assert.equal((await engine.hash(image.file)).hash, image.expected);
});

test('memory settings take whole numbers of bytes only; a decode is weighed by the add-on', () => {
  for (const set of [engine.keepLargeBuffers, engine.mapLargeAllocations]) {
    for (const bad of [-1, 2 ** 32, 1.5, '64', undefined]) assert.throws(() => set(bad), { code: 'ERR_OUT_OF_RANGE' }, `${set.name}(${bad})`);
  }
  engine.keepLargeBuffers(64 << 20);
  assert.equal(typeof engine.mapLargeAllocations(32 << 20), 'boolean');
  const [image] = distinctImages(1);
  assert.equal(engine.memoryToDecode(image.file), binding.memoryToDecode(image.file));
});

test('the version, the formats and the phrase of each status are the add-on\'s', () => {
  assert.equal(engine.engineVersion, binding.engineVersion);
  assert.deepEqual(engine.formats, binding.formats);
  assert.ok(Object.isFrozen(engine.formats));
  for (const [status, phrase] of Object.entries(binding.statuses)) assert.equal(engine.statusText(status), phrase);
  assert.equal(engine.statusText('not-an-image'), 'not an image');
  assert.equal(engine.statusText('a status of later engines'), 'a status of later engines');
});
