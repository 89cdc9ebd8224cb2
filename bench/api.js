'use strict';
// The library API's benchmark (part of `npm run bench`): hashing bytes against hashing the file
// that holds them, and what a thousand queued hashes do to fs.stat, through the library (its own
// threads) and through the main module's imageHash (libuv's pool). Prints figures; asserts nothing.
//
// Throughput: a batch of --batch (240) compat images at the library's defaults against hand-tuned
// settings, on all the cores and on 4 (taskset) where the machine has more; and a mixed batch of
// --mixed (1,200) compat images on 4 threads, in images per second. With GLIMMARK_SHARP_DIR naming
// a folder that sharp was installed into (`npm install --prefix DIR sharp`, apart from the project),
// the same mixed batch through sharp doing the core of such a hash (decode, greyscale, resize to
// 32 x 32 raw pixels) with 4 images at once on 4 threads of libuv's pool, sharp's own threads at 1.
//
// And the process's memory bound: the peak resident size of eight heavy decodes started at once,
// under the default bound and with none.
//
//   node bench/api.js [--rounds N] [--queued N] [--batch N] [--mixed N] [--only throughput]
//   (compat fixtures from test/fixtures/compat, or GLIMMARK_COMPAT_DIR)

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { largeJpegs, largePngs } = require('./addon-fixtures');
const { median, option } = require('./figures.js');
const { compatTable } = require('../test/support');

const rounds = option('--rounds', 5);
const queued = option('--queued', 1000);
const batchSize = option('--batch', 240);
const mixedSize = option('--mixed', 1200);
const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : null;

// Each large JPEG hashed one at a time from its path and from its bytes (read beforehand), the two
// alternating within each round; the time per image is the median over the rounds.
async function bytesAgainstPaths(files) {
  const { imageHash } = require('../api/promises.js');
  const contents = files.map((file) => fs.readFileSync(file));
  const byPath = files.map(() => []);
  const byBytes = files.map(() => []);
  const time = async (input) => {
    const started = process.hrtime.bigint();
    await imageHash(input);
    return Number(process.hrtime.bigint() - started) / 1e6;
  };
  for (let round = 0; round < rounds; round++) {
    for (let i = 0; i < files.length; i++) {
      byPath[i].push(await time(files[i]));
      byBytes[i].push(await time(contents[i]));
    }
  }
  const ratios = files.map((_, i) => median(byBytes[i]) / median(byPath[i]));
  console.log(`\nBytes against paths, the ${files.length} large JPEGs one at a time (${rounds} rounds, medians per image)`);
  console.log(`  path:  ${median(byPath.map(median)).toFixed(1)} ms per image (median over the images)`);
  console.log(`  bytes: ${median(byBytes.map(median)).toFixed(1)} ms per image`);
  const worst = Math.max(...ratios);
  console.log(`  bytes / path: median ${median(ratios).toFixed(3)}, worst ${worst.toFixed(3)}`);
}

// Each file's eight orientation hashes against its one hash, one file at a time, alternating
// within each round.
async function everyOrientation(label, files) {
  const { imageHash, imageHashes } = require('../api/promises.js');
  const ratios = [];
  const single = [];
  const eight = [];
  for (const file of files) {
    const one = [];
    const all = [];
    for (let round = 0; round < rounds; round++) {
      let started = process.hrtime.bigint();
      await imageHash(file);
      one.push(Number(process.hrtime.bigint() - started) / 1e6);
      started = process.hrtime.bigint();
      await imageHashes(file);
      all.push(Number(process.hrtime.bigint() - started) / 1e6);
    }
    single.push(median(one));
    eight.push(median(all));
    ratios.push(median(all) / median(one));
  }
  const worst = Math.max(...ratios);
  console.log(`  ${label.padEnd(18)} ${files.length} files: one hash ${median(single).toFixed(1)} ms, all eight ` +
    `${median(eight).toFixed(1)} ms (medians); eight / one: median ${median(ratios).toFixed(3)}, worst ${worst.toFixed(3)}`);
}

// In a fresh process with libuv's default pool of 4: `queued` hashes of the large JPEGs are started
// at once, and meanwhile an fs.promises.stat is started every 10 ms, whether the last one has come
// back or not, so that the samples spread evenly over the time the hashes take; each stat's latency
// is recorded. The hashes go through the library at its defaults, or through the main module's
// imageHash, which hashes on libuv's pool.
const CHILD = `
  const fs = require('node:fs');
  const [mode, count, ...files] = process.argv.slice(1);
  const glimmark = require(${JSON.stringify(path.join(__dirname, '..'))});
  const { imageHash } = require(${JSON.stringify(path.join(__dirname, '..', 'api', 'promises.js'))});
  const hash = mode === 'library' ? (file) => imageHash(file)
    : (file) => new Promise((resolve) => glimmark.imageHash(file, resolve));
  (async () => {
    const started = process.hrtime.bigint();
    const all = Promise.all(Array.from({ length: Number(count) }, (_, i) => hash(files[i % files.length])));
    const latencies = [];
    const stats = [];
    const timer = setInterval(() => {
      const t = process.hrtime.bigint();
      stats.push(fs.promises.stat(files[0]).then(() => latencies.push(Number(process.hrtime.bigint() - t) / 1e6)));
    }, 10);
    await all;
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    clearInterval(timer);
    await Promise.all(stats);
    latencies.sort((a, b) => a - b);
    const p = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
    process.stdout.write(JSON.stringify({ p50: p(0.5), p99: p(0.99), max: latencies[latencies.length - 1], stats: latencies.length, seconds }));
  })();
`;

function statLatency(files) {
  const modes = ['library', 'main module'];
  const runs = new Map(modes.map((mode) => [mode, []]));
  // The two alternate within each round so that the machine's drift hits them alike.
  for (let round = 0; round < rounds; round++) {
    for (const mode of modes) {
      const env = { ...process.env };
      delete env.UV_THREADPOOL_SIZE;
      const child = spawnSync(process.execPath, ['-e', CHILD, mode, String(queued), ...files], { env, encoding: 'utf8' });
      if (child.status !== 0) throw new Error(`stat child failed: ${child.stderr}`);
      runs.get(mode).push(JSON.parse(child.stdout));
    }
  }
  console.log(`\nfs.promises.stat latency while ${queued} hashes of the large JPEGs are queued, libuv's default pool of 4 ` +
    `(${rounds} rounds, medians)`);
  for (const mode of modes) {
    const r = runs.get(mode);
    const label = mode === 'library' ? 'glimmark/promises, its defaults' : "the main module's imageHash";
    console.log(`  ${label.padEnd(32)} p50 ${median(r.map((x) => x.p50)).toFixed(2)} ms, p99 ${median(r.map((x) => x.p99)).toFixed(2)} ms, ` +
      `max ${median(r.map((x) => x.max)).toFixed(0)} ms; ${median(r.map((x) => x.stats)).toFixed(0)} stats while the hashes took ` +
      `${median(r.map((x) => x.seconds)).toFixed(1)} s`);
  }
}

// In a fresh process with 8 pool threads: eight hashes of the compat JPEG whose decode holds the
// most memory, started at once through the API, with the process's memory bound at its default and
// lifted; the peak resident size and the time, medians over the rounds, the two alternating.
const HEAVY_CHILD = `
  const promises = require(${JSON.stringify(path.join(__dirname, '..', 'api', 'promises.js'))});
  const [limit, file] = process.argv.slice(1);
  if (limit === 'none') promises.setMemoryLimit(Infinity);
  promises.setConcurrency(8);
  (async () => {
    const started = process.hrtime.bigint();
    await Promise.all(Array.from({ length: 8 }, () => promises.imageHash(file)));
    process.stdout.write(String(Number(process.hrtime.bigint() - started) / 1e6));
  })();
`;

function heavyAtOnce(files) {
  const engine = require('../lib/engine.js');
  const heaviest = files.map((file) => ({ file, bytes: engine.memoryToDecode(file) })).sort((a, b) => b.bytes - a.bytes)[0];
  const modes = ['default', 'none'];
  const runs = new Map(modes.map((mode) => [mode, { rss: [], ms: [] }]));
  for (let round = 0; round < rounds; round++) {
    for (const mode of modes) {
      const child = spawnSync(process.execPath, ['--require', path.join(__dirname, 'peak-rss.js'), '-e', HEAVY_CHILD, mode, heaviest.file],
        { env: { ...process.env, UV_THREADPOOL_SIZE: '9' }, encoding: 'utf8' });
      if (child.status !== 0) throw new Error(`heavy child failed: ${child.stderr}`);
      runs.get(mode).ms.push(Number(child.stdout));
      runs.get(mode).rss.push(Number(/peak resident: (\d+) kB/.exec(child.stderr)[1]) / 1024);
    }
  }
  console.log(`\nEight hashes at once of ${path.basename(heaviest.file)} (${(heaviest.bytes / 2 ** 20).toFixed(0)} MiB of ` +
    `coefficients each), 8 pool threads (${rounds} rounds, medians)`);
  for (const mode of modes) {
    const r = runs.get(mode);
    const label = mode === 'default' ? 'memory bound at its default, 256 MiB' : 'no memory bound';
    console.log(`  ${label.padEnd(38)} peak resident ${median(r.rss).toFixed(0)} MiB, ${median(r.ms).toFixed(0)} ms`);
  }
}

// The compat files that hash, `count` of them, the list repeated.
function batchOf(count) {
  const files = compatTable().filter((row) => row.expected !== '0' && fs.statSync(row.file).isFile()).map((row) => row.file);
  return Array.from({ length: count }, (_, i) => files[i % files.length]);
}

// One batch in a fresh process: images per second, from the first hash started to the last done.
// Modes: 'defaults' (imageHash on every file at once, the library untouched), 'hashEach' (a batch
// at its defaults), 'tuned:T:C' (setConcurrency(T), hashEach with concurrency C), 'sharp' (see the
// top of this file).
const BATCH_CHILD = `
  const fs = require('node:fs');
  const [mode, list] = process.argv.slice(1);
  const files = fs.readFileSync(list, 'utf8').split('\\n');
  const promises = require(${JSON.stringify(path.join(__dirname, '..', 'api', 'promises.js'))});
  async function run() {
    // failOn 'none': every compat file hashes, the cut ones too, as pHash hashes them.
    if (mode === 'defaults') return Promise.all(files.map((file) => promises.imageHash(file, { failOn: 'none' })));
    if (mode === 'hashEach') {
      for await (const result of promises.hashEach(files, { failOn: 'none' })) if (result.error) throw result.error;
      return;
    }
    if (mode.startsWith('tuned:')) {
      const [threads, concurrency] = mode.split(':').slice(1).map(Number);
      promises.setConcurrency(threads);
      for await (const result of promises.hashEach(files, { concurrency, failOn: 'none' })) if (result.error) throw result.error;
      return;
    }
    const sharp = require(require('node:path').join(process.env.GLIMMARK_SHARP_DIR, 'node_modules', 'sharp'));
    sharp.concurrency(1);
    sharp.cache(false);
    const core = (file) => sharp(file).greyscale().resize(32, 32, { fit: 'fill' }).raw().toBuffer();
    if (mode === 'sharp-reads') {
      const read = [];
      for (const file of new Set(files)) await core(file).then(() => read.push(file), () => {});
      process.stdout.write(JSON.stringify(read));
      process.exit(0);
    }
    let next = 0;
    const lane = async () => {
      while (next < files.length) {
        await core(files[next++]);
      }
    };
    await Promise.all(Array.from({ length: 4 }, lane));
  }
  const started = process.hrtime.bigint();
  run().then(() => {
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    process.stdout.write(JSON.stringify({ imagesPerSecond: files.length / seconds }));
  });
`;

// taskset's prefix that keeps a child on the first `cores` processors, or null where that is not
// possible (taskset missing, or no more processors than that).
function pinnedTo(cores) {
  if (os.availableParallelism() <= cores) return [];
  const found = spawnSync('taskset', ['-c', `0-${cores - 1}`, process.execPath, '-e', '0']);
  return found.status === 0 ? ['taskset', '-c', `0-${cores - 1}`] : null;
}

// Each mode in turn in every round, a fresh process each; the median rate of each mode.
function rates(modes, files, prefix, env = {}) {
  const list = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-bench-batch-')), 'files.txt');
  fs.writeFileSync(list, files.join('\n'));
  const perMode = new Map(modes.map((mode) => [mode, []]));
  for (let round = 0; round < rounds; round++) {
    for (const mode of modes) {
      const [program, ...args] = [...prefix, process.execPath, '-e', BATCH_CHILD, mode, list];
      const child = spawnSync(program, args, { encoding: 'utf8', env: { ...process.env, ...env } });
      if (child.status !== 0) throw new Error(`batch child ${mode} failed: ${child.stderr}`);
      perMode.get(mode).push(JSON.parse(child.stdout).imagesPerSecond);
    }
  }
  fs.rmSync(path.dirname(list), { recursive: true, force: true });
  return new Map([...perMode].map(([mode, values]) => [mode, median(values)]));
}

function defaultsAgainstTuned() {
  const files = batchOf(batchSize);
  const settings = [[os.availableParallelism(), []]];
  const pin = pinnedTo(4);
  if (pin && pin.length > 0) settings.push([4, pin]);
  for (const [cores, prefix] of settings) {
    const tuned = [`tuned:${cores}:${4 * cores}`, `tuned:${cores}:${2 * cores}`, `tuned:${2 * cores}:${2 * cores}`, `tuned:${cores + 1}:${4 * cores}`];
    const got = rates(['defaults', 'hashEach', ...tuned], files, prefix, { UV_THREADPOOL_SIZE: '' });
    const best = Math.max(...tuned.map((mode) => got.get(mode)));
    console.log(`\nA batch of ${files.length} compat images on ${cores} cores${prefix.length ? ' (taskset)' : ''}: glimmark/promises at its ` +
      `defaults against hand-tuned settings (${rounds} rounds, a fresh process each, medians)`);
    for (const [mode, rate] of got) {
      const label = mode === 'defaults' ? 'imageHash on each, defaults' : mode === 'hashEach' ? 'hashEach, defaults'
        : `setConcurrency(${mode.split(':')[1]}), hashEach concurrency ${mode.split(':')[2]}`;
      console.log(`  ${label.padEnd(46)} ${rate.toFixed(1).padStart(7)} images/s  ${(rate / best).toFixed(2)} x the best tuned`);
    }
  }
}

// The files of the list that sharp decodes, by a child that tries each once.
function sharpReads(files) {
  const list = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-bench-batch-')), 'files.txt');
  fs.writeFileSync(list, files.join('\n'));
  const child = spawnSync(process.execPath, ['-e', BATCH_CHILD, 'sharp-reads', list], { encoding: 'utf8' });
  fs.rmSync(path.dirname(list), { recursive: true, force: true });
  if (child.status !== 0) throw new Error(`sharp failed: ${child.stderr}`);
  return new Set(JSON.parse(child.stdout));
}

function mixedBatch() {
  const pin = pinnedTo(4);
  const prefix = pin ?? [];
  const sharpDir = process.env.GLIMMARK_SHARP_DIR;
  const withSharp = sharpDir && fs.existsSync(path.join(sharpDir, 'node_modules', 'sharp'));
  // With sharp, the files both decode, so that the two do the same work.
  const both = withSharp ? sharpReads(batchOf(mixedSize)) : null;
  const files = withSharp ? batchOf(mixedSize * 2).filter((file) => both.has(file)).slice(0, mixedSize) : batchOf(mixedSize);
  const modes = ['tuned:4:16', ...(withSharp ? ['sharp'] : [])];
  const got = rates(modes, files, prefix, { UV_THREADPOOL_SIZE: '4' });
  console.log(`\nA mixed batch of ${files.length} compat images (every format, the list repeated), 4 threads` +
    `${prefix.length ? ' on 4 cores (taskset)' : ''} (${rounds} rounds, a fresh process each, medians)`);
  console.log(`  glimmark/promises, setConcurrency(4), hashEach     ${got.get('tuned:4:16').toFixed(1).padStart(7)} images/s`);
  if (withSharp) {
    console.log(`  sharp: decode, greyscale, resize to 32x32 raw   ${got.get('sharp').toFixed(1).padStart(7)} images/s ` +
      `(glimmark / sharp: ${(got.get('tuned:4:16') / got.get('sharp')).toFixed(2)})`);
  } else {
    console.log('  (GLIMMARK_SHARP_DIR not set to a folder with sharp installed: no comparison with sharp)');
  }
}

async function main() {
  if (only === 'throughput') {
    defaultsAgainstTuned();
    mixedBatch();
    return;
  }
  if (only === 'stat') {
    statLatency(largeJpegs());
    return;
  }
  const large = largeJpegs();
  if (large.length === 0) throw new Error('no JPEG of at least 4 MP among the compat fixtures');
  console.log(`Library API benchmark: ${large.length} large compat JPEGs (at least 4 MP), node ${process.version}`);
  await bytesAgainstPaths(large);
  console.log(`\nAll eight orientations (imageHashes) against one hash (imageHash), one file at a time (${rounds} rounds)`);
  await everyOrientation('JPEG, >= 4 MP', large);
  await everyOrientation('PNG, >= 2 MP', largePngs());
  statLatency(large);
  heavyAtOnce(large);
  defaultsAgainstTuned();
  mixedBatch();
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
