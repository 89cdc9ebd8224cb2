'use strict';
// What the benchmarks share: their numeric options, the median they quote, and a run of the command.

const { spawnSync } = require('node:child_process');
const path = require('node:path');

// The number after `name` on the command line, or `fallback`.
function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}

// The middle value, or the mean of the two middle ones.
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// One run of the command, a fresh process at the default job count, with its peak resident size
// (peak-rss.js): { seconds, peakMb, status, stdout, stderr }. A usage error or a crash throws.
function glimmark(args, env = {}) {
  const bin = path.join(__dirname, '..', 'bin', 'glimmark');
  const started = process.hrtime.bigint();
  const result = spawnSync(process.execPath, ['--require', path.join(__dirname, 'peak-rss.js'), bin, ...args], {
    encoding: 'utf8',
    maxBuffer: 1 << 28,
    env: { ...process.env, UV_THREADPOOL_SIZE: '', ...env },
  });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (result.status === 2 || result.error || result.signal) {
    throw new Error(`glimmark ${args.join(' ')} failed: ${result.stderr || result.error || result.signal}`);
  }
  const peak = /^peak resident: (\d+) kB$/m.exec(result.stderr);
  return { seconds, peakMb: peak ? Number(peak[1]) / 1024 : NaN, status: result.status, stdout: result.stdout, stderr: result.stderr };
}

module.exports = { glimmark, median, option };
