'use strict';
// The library API's benchmark (part of `npm run bench`): hashing bytes against hashing the file
// that holds them, and what a thousand queued hashes do to other work on libuv's pool, with the
// API's default concurrency limit and without any. Prints figures; asserts nothing.
//
// And the process's memory bound: the peak resident size of eight heavy decodes started at once,
// under the default bound and with none.
//
//   node bench/api.js [--rounds N] [--queued N]
//   (compat fixtures from test/fixtures/compat, or GLIMMARK_COMPAT_DIR)

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { largeJpegs, largePngs } = require('./addon-fixtures');
const { median, option } = require('./figures.js');

const rounds = option('--rounds', 5);
const queued = option('--queued', 1000);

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
// is recorded.
const CHILD = `
  const fs = require('node:fs');
  const [mode, count, ...files] = process.argv.slice(1);
  const engine = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'engine.js'))});
  const { imageHash } = require(${JSON.stringify(path.join(__dirname, '..', 'api', 'promises.js'))});
  const hash = mode === 'limited' ? (file) => imageHash(file)
    : (file) => engine.hash(file);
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
  const modes = ['limited', 'unlimited'];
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
    const label = mode === 'limited' ? 'through the API (default limit)' : 'straight to the pool (no limit)';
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

async function main() {
  const large = largeJpegs();
  if (large.length === 0) throw new Error('no JPEG of at least 4 MP among the compat fixtures');
  console.log(`Library API benchmark: ${large.length} large compat JPEGs (at least 4 MP), node ${process.version}`);
  await bytesAgainstPaths(large);
  console.log(`\nAll eight orientations (imageHashes) against one hash (imageHash), one file at a time (${rounds} rounds)`);
  await everyOrientation('JPEG, >= 4 MP', large);
  await everyOrientation('PNG, >= 2 MP', largePngs());
  statLatency(large);
  heavyAtOnce(large);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
