'use strict';
// The add-on's benchmark (`npm run bench`): what a script sees of the event loop while
// hashes run on the pool, how throughput grows with the pool's size, the fixed cost of one
// call, and the PNG hash against libpng loaded into node. Prints figures; asserts nothing.
//
//   node bench/addon.js [--rounds N] [--throughput-images N] [--png-rounds N] [--png-only]
//   (compat fixtures from test/fixtures/compat, or GLIMMARK_COMPAT_DIR; the PNG comparison needs
//   the benchmark-only module of bench/binding.gyp, which `npm run bench` builds first)

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const glimmark = require('..');
const { largeJpegs, largePngs } = require('./addon-fixtures');
const { median, option } = require('./figures.js');
const { png } = require('../test/helpers/bytes.js');

const rounds = option('--rounds', 5);
// The large files differ up to 50-fold in cost; enough of them per run keeps the last one to
// finish from deciding the rate of the bigger pools.
const throughputImages = option('--throughput-images', 192);
const pngRounds = option('--png-rounds', 11);
const ms = (ns) => (ns / 1e6).toFixed(2);

function hashAll(files) {
  return Promise.all(files.map((file) => new Promise((resolve) => glimmark.imageHash(file, resolve))));
}

async function eventLoopDelay(files) {
  // The same span of time with nothing queued is the baseline the p99 is compared with.
  const measure = async (work) => {
    const histogram = monitorEventLoopDelay({ resolution: 1 });
    histogram.enable();
    const started = process.hrtime.bigint();
    await work();
    const elapsed = Number(process.hrtime.bigint() - started);
    histogram.disable();
    return { p99: histogram.percentile(99), max: histogram.max, elapsed };
  };
  const busy = [];
  const idle = [];
  for (let round = 0; round < rounds; round++) {
    const run = await measure(() => hashAll(files));
    busy.push(run);
    idle.push(await measure(() => new Promise((resolve) => setTimeout(resolve, run.elapsed / 1e6))));
  }
  console.log(`\nEvent loop delay while ${files.length} async hashes of the large JPEGs run (${rounds} rounds, medians)`);
  console.log(`  hashing:  p99 ${ms(median(busy.map((r) => r.p99)))} ms, max ${ms(median(busy.map((r) => r.max)))} ms, ` +
    `batch ${ms(median(busy.map((r) => r.elapsed)))} ms`);
  console.log(`  idle:     p99 ${ms(median(idle.map((r) => r.p99)))} ms, max ${ms(median(idle.map((r) => r.max)))} ms`);
}

function throughput(count) {
  const sizes = [1, 2, 4];
  const perSize = new Map(sizes.map((size) => [size, []]));
  // The sizes alternate within each round so that the machine's drift hits them alike.
  for (let round = 0; round < rounds; round++) {
    for (const size of sizes) {
      const child = spawnSync(process.execPath, [path.join(__dirname, 'addon-throughput.js'), String(count)], {
        env: { ...process.env, UV_THREADPOOL_SIZE: String(size) },
        encoding: 'utf8',
      });
      if (child.status !== 0) throw new Error(`throughput child failed: ${child.stderr}`);
      perSize.get(size).push(JSON.parse(child.stdout).imagesPerSecond);
    }
  }
  const cores = os.availableParallelism();
  const base = median(perSize.get(1));
  console.log(`\nAsync throughput, ${count} large JPEGs per run, one child process per run (${rounds} rounds, medians; ${cores} cores)`);
  for (const size of sizes) {
    const rate = median(perSize.get(size));
    console.log(`  UV_THREADPOOL_SIZE=${size}: ${rate.toFixed(1)} images/s, speed-up ${(rate / base).toFixed(2)}x`);
  }
}

function perCall(label, calls, fn) {
  const batches = [];
  for (let batch = 0; batch < 7; batch++) {
    const started = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) fn(i);
    batches.push(Number(process.hrtime.bigint() - started) / calls);
  }
  console.log(`  ${label}: ${median(batches).toFixed(0)} ns per call (median of 7 batches of ${calls})`);
}

function overhead() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-bench-'));
  const pixel = path.join(dir, 'pixel.png');
  const pattern = path.join(dir, 'pattern.png');
  fs.writeFileSync(pixel, png([[0x80]]));
  // A 1 x 1 image hashes to 0, the failure marker, so the writer is checked on a pattern.
  fs.writeFileSync(pattern, png(Array.from({ length: 8 }, (_, y) => Array.from({ length: 8 }, (_, x) => (x * y * 29) & 0xff))));
  if (glimmark.imageHashSync(pattern) === '0') throw new Error('the benchmark wrote a PNG the engine cannot read');
  console.log('\nPer-call overhead');
  perCall('imageHashSync on a 1 x 1 PNG', 5000, () => glimmark.imageHashSync(pixel));
  perCall('imageHashSync on a missing file', 5000, () => glimmark.imageHashSync(path.join(dir, 'missing.png')));
  const hashes = ['10217584758046074293', '18446744073709551615', '0', '7906905962363405097'];
  perCall('hammingDistance of two hash texts', 500000, (i) => glimmark.hammingDistance(hashes[i & 3], hashes[(i + 1) & 3]));
  fs.rmSync(dir, { recursive: true, force: true });
}

// libpng decoding every row, from a module built for the benchmark alone (bench/binding.gyp)
// and loaded into this process, so that its zlib is the one node carries, as the add-on's libpng
// path's is; null when that module is not built.
function plainPngModule() {
  try {
    return require('./build/Release/plain_png.node');
  } catch {
    return null;
  }
}

function pngAgainstLibpng() {
  const plain = plainPngModule();
  const files = largePngs();
  console.log(`\nPNG hash against libpng in this process, every compat PNG of at least 2 MP (${files.length} files)`);
  if (plain === null) {
    console.log('  skipped: build the benchmark module first (npm run bench:module)');
    return;
  }
  console.log(`  ${pngRounds} interleaved rounds after one warm-up; medians; libpng's zlib here: ${plain.zlibVersion()} ` +
    `(node's own: ${process.versions.zlib})`);
  const time = (fn) => {
    const started = process.hrtime.bigint();
    fn();
    return Number(process.hrtime.bigint() - started) / 1e6;
  };
  const ratios = [];
  for (const file of files) {
    const hash = [], libpng = [], ratio = [];
    for (let round = -1; round < pngRounds; round++) {
      const h = time(() => glimmark.imageHashSync(file));
      const p = time(() => {
        if (!plain.decodePng(file)) throw new Error(`libpng refused ${file}`);
      });
      if (round < 0) continue;
      hash.push(h);
      libpng.push(p);
      ratio.push(h / p);
    }
    ratios.push(median(ratio));
    console.log(`  ${path.basename(file).padEnd(64)} hash ${median(hash).toFixed(1).padStart(6)} ms  ` +
      `libpng ${median(libpng).toFixed(1).padStart(6)} ms  hash/libpng ${median(ratio).toFixed(2)}`);
  }
  console.log(`  median hash/libpng ${median(ratios).toFixed(2)}, worst ${Math.max(...ratios).toFixed(2)}`);
}

async function main() {
  if (process.argv.includes('--png-only')) return pngAgainstLibpng();
  const large = largeJpegs();
  if (large.length === 0) throw new Error('no JPEG of at least 4 MP among the compat fixtures');
  console.log(`Large compat JPEGs (at least 4 MP): ${large.length} files, node ${process.version}`);
  for (const file of large) glimmark.imageHashSync(file); // warm the page cache
  const batch = Array.from({ length: 64 }, (_, i) => large[i % large.length]);
  await eventLoopDelay(batch);
  throughput(throughputImages);
  overhead();
  pngAgainstLibpng();
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
