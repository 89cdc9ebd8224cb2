'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const glimmark = require('..');
const { addonFile } = require('../lib/native.js');
const { addonEntry, distinctImages } = require('./support');

test('the module exports exactly the five functions, in order', () => {
  assert.deepEqual(Object.keys(glimmark), ['imageHashSync', 'imageHash', 'hammingDistance', 'imagehash', 'oldHash']);
  for (const [name, value] of Object.entries(glimmark)) {
    assert.equal(typeof value, 'function', name);
    assert.equal(value.name, name);
    const descriptor = Object.getOwnPropertyDescriptor(glimmark, name);
    assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, true, true], name);
  }
});

test('imageHash and imagehash are two distinct functions', () => {
  assert.notEqual(glimmark.imageHash, glimmark.imagehash);
});

test('index.js hands out the loaded add-on unchanged', () => {
  assert.match(addonFile('Glimmark'), /[\\/]Glimmark\.node$/);
  assert.equal(require(addonFile('Glimmark')), glimmark);
});

// Loads the add-on in a Worker, hashes there synchronously and asynchronously, and posts
// the results back.
function hashInWorker(files) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const glimmark = require(workerData.addonEntry);
    const sync = workerData.files.map((file) => glimmark.imageHashSync(file));
    Promise.all(workerData.files.map((file) => new Promise((resolve) => {
      glimmark.imageHash(file, (error, hash) => resolve(hash));
    }))).then((async) => parentPort.postMessage({ keys: Object.keys(glimmark), sync, async }));
  `;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { addonEntry, files } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}

test('the module loads and hashes inside worker_threads, in several at once', async () => {
  const images = distinctImages(3);
  const files = [...images.map((row) => row.file), '/nonexistent/image.png'];
  const expected = [...images.map((row) => row.expected), '0'];
  const results = await Promise.all([hashInWorker(files), hashInWorker(files), hashInWorker(files)]);
  for (const result of results) {
    assert.deepEqual(result.keys, Object.keys(glimmark));
    assert.deepEqual(result.sync, expected);
    assert.deepEqual(result.async, expected);
  }
  assert.deepEqual(files.map((file) => glimmark.imageHashSync(file)), expected);
});

// A stopping Worker closes its event loop; requests still on the pool must neither crash
// the process nor keep the Worker from stopping.
for (const stop of ['process.exit() in the Worker', 'terminate() from outside']) {
  test(`a Worker stopped by ${stop} with requests in flight leaves the process sound`, async () => {
    const [image] = distinctImages(1);
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const glimmark = require(workerData.addonEntry);
      for (let i = 0; i < 32; i++) glimmark.imageHash(workerData.file, () => {});
      if (workerData.exitInside) process.exit(0);
      // Kept alive until terminated: 32 small hashes can finish first, and a Worker whose loop
      // then empties would end on its own, with code 0.
      setInterval(() => {}, 1000);
      parentPort.postMessage('queued');
    `;
    const worker = new Worker(source, {
      eval: true,
      workerData: { addonEntry, file: image.file, exitInside: stop.startsWith('process.exit') },
    });
    const exited = new Promise((resolve, reject) => {
      worker.once('error', reject);
      worker.once('exit', resolve);
    });
    if (!stop.startsWith('process.exit')) {
      await new Promise((resolve) => worker.once('message', resolve));
      await worker.terminate();
    }
    assert.equal(await exited, stop.startsWith('process.exit') ? 0 : 1);
    assert.equal(glimmark.imageHashSync(image.file), image.expected);
  });
}
