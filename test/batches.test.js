'use strict';

// Hashing on the add-on's own pool of threads, which leaves libuv's to others: its size, aborts of
// what waits in its queue, observed at the add-on's boundary, and batches.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const promises = require('glimmark/promises');
const binding = require('../lib/binding.js');
const { distinctImages, repoRoot, scratchDir } = require('./support');

// Counts the hashes handed to the add-on and not yet answered, by wrapping its asynchronous function.
function watchPool() {
  const original = binding.hash;
  const seen = { started: 0, finished: 0, inFlight: 0, most: 0 };
  binding.hash = (input, mode, callback) => {
    seen.started++;
    seen.inFlight++;
    seen.most = Math.max(seen.most, seen.inFlight);
    return original(input, mode, (result) => {
      seen.inFlight--;
      seen.finished++;
      callback(result);
    });
  };
  seen.restore = () => {
    binding.hash = original;
  };
  return seen;
}

const images = distinctImages(8);
const many = Array.from({ length: 40 }, (_, i) => images[i % images.length]);

const heavy = path.join(repoRoot, 'test', 'fixtures', 'compat', 'images', 'jpeg', 'photo-exiv2-exiv2-bug876-1500x1000-422-progressive.jpg');

const slowImage = path.join(repoRoot, 'test', 'fixtures', 'compat', 'images', 'webp', 'wallpaper-gnome-wood-d-4096x4096-lossy.webp');
const heavyHash = () => require('glimmark').imageHashSync(heavy);

// Resolves once the pool has nothing running or waiting (hashes whose callers were answered early).
async function poolIdle() {
  while (binding.poolState(false).running + binding.poolState(false).waiting > 0) await new Promise((resolve) => setTimeout(resolve, 5));
}

test('hashes run on as many threads as set, no more, and all of them run', async () => {
  try {
    const expected = await promises.imageHash(heavy);
    for (const limit of [1, 3]) {
      promises.setConcurrency(limit);
      assert.equal(promises.getConcurrency(), limit);
      binding.poolState(true);
      const hashes = await Promise.all(many.map((image) => promises.imageHash(image.file)));
      assert.deepEqual(hashes, many.map((image) => image.expected));
      // Heavy ones, which overlap however quickly the threads wake.
      assert.deepEqual(await Promise.all(Array.from({ length: 4 * limit }, () => promises.imageHash(heavy))), Array(4 * limit).fill(expected));
      assert.equal(binding.poolState(false).peakRunning, limit);
    }
  } finally {
    promises.setConcurrency(null);
  }
  for (const bad of [0, 2.5, 1025, '2', undefined]) assert.throws(() => promises.setConcurrency(bad), RangeError, String(bad));
});

test('by default the pool has a thread for each core the process may use, and libuv\'s pool stays free', () => {
  // The default size is the cores', whatever libuv's pool has; and with libuv's pool at one thread
  // and every thread of the add-on's busy, an fs.stat is answered before any hash.
  const script = `
    const os = require('node:os');
    const fs = require('node:fs');
    const promises = require(${JSON.stringify(path.join(repoRoot, 'api', 'promises.js'))});
    const binding = require(${JSON.stringify(path.join(repoRoot, 'lib', 'binding.js'))});
    const file = ${JSON.stringify(heavy)};
    (async () => {
      const concurrency = promises.getConcurrency();
      // Enough for every thread to be busy at once, even one that gets a core late.
      await Promise.all(Array.from({ length: 8 * concurrency }, () => promises.imageHash(file)));
      const peak = binding.poolState(true).peakRunning;
      promises.setConcurrency(2);
      let hashed = 0;
      const slow = ${JSON.stringify(slowImage)}; // a fifth of a second or so a hash
      const all = Promise.all(Array.from({ length: 4 }, () => promises.imageHash(slow).then(() => hashed++)));
      await new Promise((resolve) => fs.stat('.', resolve)); // libuv's pool started
      while (binding.poolState(false).running < 2) await new Promise((resolve) => setImmediate(resolve));
      const statAfter = await new Promise((resolve) => fs.stat('.', () => resolve(hashed)));
      await all;
      console.log(JSON.stringify({ cores: os.availableParallelism(), concurrency, peak, statAfter }));
    })();`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, UV_THREADPOOL_SIZE: '1' } });
  assert.equal(result.status, 0, result.stderr);
  const { cores, concurrency, peak, statAfter } = JSON.parse(result.stdout);
  assert.equal(concurrency, cores);
  assert.equal(peak, cores);
  assert.equal(statAfter, 0, 'fs.stat waited for hashes');
});

test('an abort takes a waiting hash out of the pool\'s queue, and answers a running one at once', async () => {
  const pool = watchPool();
  promises.setConcurrency(1);
  try {
    const controller = new AbortController();
    const first = promises.imageHash(heavy);
    const waiting = promises.imageHash(images[1].file, { signal: controller.signal });
    controller.abort(new Error('no longer needed'));
    await assert.rejects(waiting, (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR' && error.cause.message === 'no longer needed');
    await first;
    await poolIdle();
    assert.equal(pool.finished, 1, 'the aborted hash never ran');
    assert.equal(pool.inFlight, 1, 'and is never answered');

    const running = new AbortController();
    const pending = promises.imageHash(heavy, { signal: running.signal });
    while (binding.poolState(false).running === 0) await new Promise((resolve) => setImmediate(resolve));
    running.abort();
    await assert.rejects(pending, { name: 'AbortError' });
    assert.equal(pool.finished, 1, 'answered before the pool came back');
    await poolIdle();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(pool.finished, 2, 'the running one still finished');
    await assert.rejects(promises.imageHash(images[3].file, { signal: AbortSignal.abort() }), { name: 'AbortError' });
    assert.equal(pool.started, 3, 'an already aborted signal starts nothing');
  } finally {
    promises.setConcurrency(null);
    pool.restore();
  }
});

test('each Worker gets its results on its own loop; a Worker or the process that ends with hashes in flight neither crashes nor hangs', () => {
  const promisesFile = JSON.stringify(path.join(repoRoot, 'api', 'promises.js'));
  const file = JSON.stringify(heavy);
  const worker = `
    const { parentPort } = require('node:worker_threads');
    const promises = require(${promisesFile});
    for (let i = 0; i < 40; i++) promises.imageHash(${file}).then((hash) => parentPort.postMessage(hash));`;
  const cases = {
    // Two Workers are stopped after a few results, with most of their hashes waiting or running;
    // the main thread's own hashes still come back to it.
    workersStopped: `
      const { Worker } = require('node:worker_threads');
      const promises = require(${promisesFile});
      let results = 0;
      const workers = [0, 1].map(() => new Worker(${JSON.stringify(worker)}, { eval: true }));
      // Listened for from the start: the Workers may be gone before the main thread's hashes are back.
      const exited = workers.map((w) => new Promise((resolve) => w.once('exit', resolve)));
      for (const w of workers) w.on('message', () => { if (++results === 4) workers.forEach((each) => each.terminate()); });
      Promise.all(Array.from({ length: 8 }, () => promises.imageHash(${file})))
        .then((hashes) => Promise.all(exited).then(() => console.log(hashes[7])));`,
    // A Worker that runs out of work ends by itself, once its hashes are back.
    workerDone: `
      const { Worker } = require('node:worker_threads');
      const w = new Worker(${JSON.stringify(`const { parentPort } = require('node:worker_threads');
        require(${promisesFile}).imageHash(${file}).then((hash) => parentPort.postMessage(hash));`)}, { eval: true });
      w.on('message', (hash) => console.log(hash));`,
    processExit: `
      const promises = require(${promisesFile});
      promises.imageHash(${file}).then((hash) => { console.log(hash); process.exit(0); });
      for (let i = 0; i < 200; i++) promises.imageHash(${file});`,
  };
  for (const [name, script] of Object.entries(cases)) {
    const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.equal(result.signal, null, `${name}: ${result.stderr}`);
    assert.equal(result.status, 0, `${name}: ${result.stderr}`);
    assert.equal(result.stdout.trim().split('\n').pop(), heavyHash(), name);
  }
});

test('a batch yields one result per input, in order, with errors as results', async () => {
  const dir = scratchDir();
  fs.writeFileSync(path.join(dir, 'notes.jpg'), 'text');
  const inputs = [images[0].file, path.join(dir, 'missing.png'), fs.readFileSync(images[1].file), path.join(dir, 'notes.jpg'), 17, images[2].file];
  const results = [];
  for await (const result of promises.hashEach(inputs, { concurrency: 2 })) results.push(result);
  assert.deepEqual(results.map((r) => r.index), [0, 1, 2, 3, 4, 5]);
  assert.equal(results[0].hash, images[0].expected);
  assert.equal(results[0].format, images[0].format);
  assert.equal(results[1].error.code, 'ENOENT');
  assert.equal(results[2].hash, images[1].expected);
  assert.equal(results[3].error.reason, 'not-an-image');
  assert.equal(results[4].error.code, 'ERR_INVALID_ARG_TYPE');
  assert.equal(results[5].input, inputs[5]);

  const settled = [];
  const unordered = [];
  for await (const result of promises.hashEach(new Set(many.map((image) => image.file)), { ordered: false, onSettled: (r) => settled.push(r.index) })) {
    unordered.push(result.index);
  }
  assert.deepEqual([...unordered].sort((a, b) => a - b), [...new Set(many.map((image) => image.file))].map((_, i) => i));
  assert.deepEqual(settled, unordered);
});

test('a batch reads its inputs only as fast as it hashes, keeps to its concurrency, and stops on an abort', async () => {
  const pool = watchPool();
  try {
    let pulled = 0;
    async function* lazily() {
      for (const image of many) {
        pulled++;
        yield image.file;
      }
    }
    const batch = promises.hashEach(lazily(), { concurrency: 2 });
    const first = await batch.next();
    assert.equal(first.value.hash, many[0].expected);
    assert.ok(pulled <= pool.finished + 2, `${pulled} inputs pulled for ${pool.finished} hashed`);
    for await (const result of batch) assert.ok(result.hash);
    assert.equal(pool.most, 2);
    assert.equal(pulled, many.length);

    const controller = new AbortController();
    let count = 0;
    await assert.rejects(async () => {
      for await (const result of promises.hashEach(many.map((image) => image.file), { signal: controller.signal, concurrency: 2 })) {
        assert.ok(result.hash);
        if (++count === 3) controller.abort();
      }
    }, { name: 'AbortError' });
    assert.equal(count, 3);
  } finally {
    pool.restore();
  }
});

test('in order, a slow first image holds back the results after it, not their hashing', async () => {
  const original = binding.hash;
  let finished = 0;
  let finishedWhenReleased = null;
  let release;
  binding.hash = (input, mode, done) => original(input, mode, (result) => {
    if (input === many[0].file && release === undefined) {
      // The first image's answer is held until six others are done, or for a second at most.
      release = () => {
        finishedWhenReleased = finished;
        release = null;
        done(result);
      };
      setTimeout(() => release && release(), 1000);
      return;
    }
    finished++;
    if (finished === 6 && release) release();
    done(result);
  });
  try {
    const results = [];
    for await (const result of promises.hashEach(many.map((image) => image.file), { concurrency: 2 })) results.push(result);
    assert.deepEqual(results.map((r) => r.hash), many.map((image) => image.expected));
    assert.equal(finishedWhenReleased, 6, 'the others went on while the first was held');
  } finally {
    binding.hash = original;
  }
});

test('a batch yields each result as soon as it is ready, while its source waits for more', async () => {
  // The source gives two images, then waits until both of their results have come out: a queue or
  // a watcher that has nothing more yet.
  let resume;
  const paused = new Promise((resolve) => {
    resume = resolve;
  });
  const timer = setTimeout(() => resume('timed out'), 5000);
  let afterPause = null;
  async function* source() {
    yield images[0].file;
    yield images[1].file;
    afterPause = await paused;
    yield images[2].file;
  }
  const hashes = [];
  for (const ordered of [true, false]) {
    hashes.length = 0;
    for await (const result of promises.hashEach(source(), { concurrency: 2, ordered })) {
      hashes.push(result.hash);
      if (hashes.length === 2) resume('resumed');
    }
    assert.equal(afterPause, 'resumed', `ordered: ${ordered}`);
    assert.deepEqual(new Set(hashes), new Set(images.slice(0, 3).map((image) => image.expected)));
  }
  clearTimeout(timer);

  // A consumer that stops while an input is on its way is not held up by it, and the source is
  // closed once that input comes.
  let closed = false;
  let release;
  async function* stalls() {
    try {
      yield images[0].file;
      await new Promise((resolve) => {
        release = resolve;
      });
      yield images[1].file;
    } finally {
      closed = true;
    }
  }
  for await (const result of promises.hashEach(stalls(), { concurrency: 2 })) {
    assert.equal(result.hash, images[0].expected);
    break;
  }
  assert.equal(closed, false);
  release();
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(closed, true);
});

test('decodes that hold a whole image share the process memory limit, and all of them finish', async () => {
  const engine = require('../lib/engine.js');
  const need = engine.memoryToDecode(heavy);
  assert.ok(need >= 4 << 20, 'a decode heavy enough to count');
  const before = promises.getMemoryLimit();
  assert.equal(before, 256 * 2 ** 20);
  promises.setConcurrency(4);
  try {
    const expected = await promises.imageHash(heavy);
    // Below what one of them needs: they go one at a time, each alone.
    promises.setMemoryLimit(need - 1);
    let most = 0;
    const watch = setInterval(() => {
      most = Math.max(most, engine.memoryUse().held);
    }, 1);
    const hashes = await Promise.all(Array.from({ length: 8 }, () => promises.imageHash(heavy)));
    clearInterval(watch);
    assert.deepEqual(hashes, Array(8).fill(expected));
    assert.ok(most <= need, `${most} bytes held at once`);
    // Nor is a block larger than the limit kept for the next decode.
    assert.deepEqual(engine.memoryUse(), { limit: need - 1, held: 0, waiting: 0, kept: 0 });
    promises.setMemoryLimit(Infinity);
    assert.equal(promises.getMemoryLimit(), Infinity);
    for (const bad of [0, -1, 1.5, '1', NaN]) assert.throws(() => promises.setMemoryLimit(bad), RangeError, String(bad));
  } finally {
    promises.setMemoryLimit(before);
    promises.setConcurrency(null);
  }
});
