'use strict';
// Throughput of `glimmark hash` over the compat images with --jobs 1, 2 and 4 (`npm run bench`, or
// alone), each run a fresh process, the three alternating within every round so that a noisy machine
// slows them alike:
//
//   node bench/cli.js [--rounds N]      (compat fixtures from ../shared/compat, or GLIMMARK_COMPAT_DIR)

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const rounds = option('--rounds', 5);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const repoRoot = path.resolve(__dirname, '..');
const compatDir = process.env.GLIMMARK_COMPAT_DIR
  ? path.resolve(process.env.GLIMMARK_COMPAT_DIR)
  : path.resolve(repoRoot, '..', 'shared', 'compat');
const images = path.join(compatDir, 'images');
const bin = path.join(repoRoot, 'bin', 'glimmark');

function hashRun(jobs) {
  const start = process.hrtime.bigint();
  const result = spawnSync(process.execPath, [bin, 'hash', '--jobs', String(jobs), images], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (result.status === 2 || result.error) throw new Error(`glimmark hash failed: ${result.stderr || result.error}`);
  return { seconds, files: result.stdout.split('\n').filter(Boolean).length + (result.stderr.match(/cannot be read as an image/g) || []).length };
}

const poolSizes = [1, 2, 4];
const times = new Map(poolSizes.map((jobs) => [jobs, []]));
const ratios = new Map(poolSizes.map((jobs) => [jobs, []]));
let files = 0;
hashRun(4); // warm the file cache
for (let round = 0; round < rounds; round++) {
  const thisRound = new Map();
  for (const jobs of poolSizes) {
    const run = hashRun(jobs);
    files = run.files;
    thisRound.set(jobs, run.seconds);
    times.get(jobs).push(run.seconds);
  }
  for (const jobs of poolSizes) ratios.get(jobs).push(thisRound.get(1) / thisRound.get(jobs));
}

console.log(`\nglimmark hash over the compat images: ${files} files, ${rounds} rounds, whole process each`);
for (const jobs of poolSizes) {
  const seconds = median(times.get(jobs));
  console.log(`  --jobs ${jobs}: median ${seconds.toFixed(2)} s, ${(files / seconds).toFixed(0)} files/s, speed-up over --jobs 1: ${median(ratios.get(jobs)).toFixed(2)}x`);
}
