'use strict';

// What the add-on tests share: the module, the compat table and small file helpers.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repoRoot = path.resolve(__dirname, '..');
const addonEntry = path.join(repoRoot, 'api', 'index.js');
const compatDir = process.env.GLIMMARK_COMPAT_DIR
  ? path.resolve(process.env.GLIMMARK_COMPAT_DIR)
  : path.join(repoRoot, 'test', 'fixtures', 'compat');

// One row per fixture; `file` is the absolute path of the image.
function compatTable() {
  const lines = fs.readFileSync(path.join(compatDir, 'expected.tsv'), 'utf8').split('\n');
  const header = lines.shift().split('\t');
  return lines
    .filter((line) => line !== '')
    .map((line) => {
      const cells = line.split('\t');
      const row = Object.fromEntries(header.map((name, i) => [name, cells[i] ?? '']));
      row.file = path.join(compatDir, 'images', row.path);
      return row;
    });
}

// The formats the engine decodes, as its table of decoders lists them.
function decodedFormats() {
  return new Set(require('../lib/binding.js').formats);
}

// Small decodable fixtures with pairwise different hashes, for tests that need a few images
// whose hashes tell them apart.
function distinctImages(count) {
  const seen = new Set();
  const picked = [];
  const candidates = compatTable()
    .filter((row) => (row.format === 'jpeg' || row.format === 'png') && row.expected !== '0')
    .map((row) => ({ ...row, size: fs.statSync(row.file).size }))
    .sort((a, b) => a.size - b.size);
  for (const row of candidates) {
    if (seen.has(row.expected)) continue;
    seen.add(row.expected);
    picked.push(row);
    if (picked.length === count) return picked;
  }
  throw new Error(`the compat table has fewer than ${count} distinct decodable images`);
}

function scratchDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-test-'));
}

// A FIFO with no writer. Node cannot make one itself, so it takes the mkfifo program, unless
// GLIMMARK_TEST_FIFO names one made beforehand: the run that checks that the tests start no
// program makes it before the tests start.
function makeFifo(dir) {
  if (process.env.GLIMMARK_TEST_FIFO) return process.env.GLIMMARK_TEST_FIFO;
  const fifo = path.join(dir, 'pipe.jpg');
  execFileSync('mkfifo', [fifo]);
  return fifo;
}

// The cases of the hostile manifest, each with the path it names. Their files are generated
// into a scratch folder, unless GLIMMARK_HOSTILE_DIR names a folder generated beforehand: the
// run that checks that the tests start no program other than node generates it first.
function hostileCases() {
  let dir = process.env.GLIMMARK_HOSTILE_DIR;
  if (!dir) {
    dir = scratchDir();
    execFileSync('python3', [path.join(repoRoot, 'test', 'hostile', 'generate.py'), dir]);
  }
  const lines = fs.readFileSync(path.join(repoRoot, 'test', 'hostile', 'manifest.tsv'), 'utf8').split('\n');
  return lines.slice(1).filter((line) => line !== '' && !line.startsWith('#')).map((line) => {
    const [name, status, kind, what] = line.split('\t');
    const where = (sub, file) => path.join(dir, sub, file);
    const file = {
      file: where('files', name),
      device: name,
      'long-path': path.join(dir, 'paths') + '/abcdefghij'.repeat(1000),
      'empty-path': '',
    }[kind] ?? where('paths', name);
    return { name, status, kind, what, file };
  });
}

// Deterministic 32-bit generator (mulberry32), so a failure or a benchmark run can be replayed.
function generator(seed) {
  let a = seed | 0;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return (t ^ (t >>> 14)) >>> 0;
  };
}

// Calls an asynchronous hash function and resolves with everything its callback saw once
// the callback has run; a second call of the callback is recorded too.
function hashAsync(fn, ...args) {
  return new Promise((resolve) => {
    const seen = { calls: 0, args: null, receiver: undefined };
    fn(...args, function (...callbackArgs) {
      seen.calls += 1;
      if (seen.calls === 1) {
        seen.args = callbackArgs;
        seen.receiver = this;
        setTimeout(() => resolve(seen), 20);
      }
    });
  });
}

// A cache file opened through the command's own SQLite driver (node:sqlite, or better-sqlite3 on
// Node.js 20), for tests that look inside it.
function openDatabase(file) {
  const { sqliteDriver } = require('../cli/sqlite-driver.js');
  const driver = sqliteDriver();
  if (driver.off) throw new Error(driver.off);
  return driver.open(file, 5000);
}

module.exports = {
  addonEntry, openDatabase, compatDir, compatTable, decodedFormats, distinctImages, generator, hashAsync, hostileCases, makeFifo, repoRoot,
  scratchDir,
};
