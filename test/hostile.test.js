'use strict';
// Hostile input through the add-on: damaged copies of every compat image, the cases of the
// hostile manifest (test/hostile/manifest.tsv), and odd names. The engine's tests check each
// manifest case's reason; here the three entry points must agree, answer within the bounds
// and print nothing. Every case runs in a child process, through imageHashSync, imageHash and oldHash,
// and must answer within 2 s, keep the child's peak resident size under 200 MB, and print
// nothing. The 2 s are the process's CPU time for the call: on a shared machine the wall
// clock also measures the neighbours, so it only has to stay under 10 s, which still shows a
// call that blocks.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { addonEntry, compatDir, compatTable, hostileCases, scratchDir } = require('./support');

const MAX_MS = 2000;
const MAX_WALL_MS = 10000;
const MAX_PEAK_MB = 200;
const CHILDREN_AT_ONCE = Math.max(1, Math.min(4, os.availableParallelism() - 1));

// Hashes each path of argv[1] three ways and writes the answers, with the timings and the
// peak resident size, to descriptor 3, so that stdout and stderr only carry what the
// add-on itself might print.
const CHILD = `
  const fs = require('node:fs');
  const glimmark = require(${JSON.stringify(addonEntry)});
  const start = () => ({ wall: process.hrtime.bigint(), cpu: process.cpuUsage() });
  const elapsed = (since) => {
    const cpu = process.cpuUsage(since.cpu);
    return { ms: (cpu.user + cpu.system) / 1e3, wallMs: Number(process.hrtime.bigint() - since.wall) / 1e6 };
  };
  (async () => {
    const results = [];
    for (const file of JSON.parse(process.argv[1])) {
      let since = start();
      const sync = glimmark.imageHashSync(file);
      const syncTime = elapsed(since);
      const old = glimmark.oldHash(file);
      since = start();
      const [error, hash] = await new Promise((resolve) => glimmark.imageHash(file, (e, h) => resolve([e, h])));
      const asyncTime = elapsed(since);
      results.push({ sync, old, error: error ? error.message : null, hash, times: { sync: syncTime, async: asyncTime } });
    }
    const peak = /VmHWM:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
    fs.writeSync(3, JSON.stringify({ results, peakMb: Number(peak) / 1024 }));
  })();
`;

function runChild(files, cwd) {
  return new Promise((resolve, reject) => {
    // One malloc arena: otherwise each pool thread that decoded a large image keeps its own
    // free arena, and the peak would count those rather than what one case needs.
    const child = spawn(process.execPath, ['-e', CHILD, JSON.stringify(files)], {
      cwd,
      env: { ...process.env, MALLOC_ARENA_MAX: '1' },
      stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    });
    const streams = { out: '', err: '', report: '' };
    child.stdout.on('data', (data) => (streams.out += data));
    child.stderr.on('data', (data) => (streams.err += data));
    child.stdio[3].on('data', (data) => (streams.report += data));
    // A hang shows as a child stopped well after every case's time has run out.
    const timer = setTimeout(() => child.kill('SIGKILL'), MAX_WALL_MS * (2 * files.length + 1));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, ...streams });
    });
  });
}

// Runs the cases, each a list of paths hashed in one child, a few children at a time, and
// checks every answer; `expected(file)` gives the hash text a path must have, or null when
// any answer will do. Returns the largest peak and the longest call seen.
async function checkCases(batches, expected = () => null, cwd = undefined) {
  const queue = [...batches];
  const worst = { peakMb: 0, ms: 0 };
  const worker = async () => {
    for (let files = queue.shift(); files; files = queue.shift()) {
      const label = files.length === 1 ? files[0].slice(0, 200) : `${files.length} files from ${files[0]}`;
      const run = await runChild(files, cwd);
      assert.equal(run.signal, null, `${label}: the child was killed, a case hung`);
      assert.equal(run.code, 0, `${label}: ${run.err}`);
      assert.equal(run.out, '', `${label} printed to stdout`);
      assert.equal(run.err, '', `${label} printed to stderr`);
      const { results, peakMb } = JSON.parse(run.report);
      assert.ok(peakMb < MAX_PEAK_MB, `${label}: peak resident size ${peakMb.toFixed(0)} MB`);
      worst.peakMb = Math.max(worst.peakMb, peakMb);
      results.forEach((result, i) => {
        const file = files[i].slice(0, 200);
        assert.match(result.sync, /^(0|[1-9][0-9]{0,19})$/, file);
        assert.equal(result.hash, result.sync, `${file}: async and sync differ`);
        assert.equal(result.old, Number(BigInt(result.sync)), `${file}: oldHash differs`);
        assert.equal(result.error, result.sync === '0' ? 'Error getting image hash' : null, file);
        for (const [way, { ms, wallMs }] of Object.entries(result.times)) {
          assert.ok(ms < MAX_MS, `${file}: the ${way} call took ${ms} ms of CPU time`);
          assert.ok(wallMs < MAX_WALL_MS, `${file}: the ${way} call took ${wallMs} ms`);
          worst.ms = Math.max(worst.ms, ms);
        }
        const want = expected(files[i]);
        if (want !== null) assert.equal(result.sync, want, file);
      });
    }
  };
  await Promise.all(Array.from({ length: CHILDREN_AT_ONCE }, worker));
  return worst;
}

const figures = (worst) => `largest peak ${worst.peakMb.toFixed(0)} MB, longest call ${worst.ms.toFixed(0)} ms of CPU`;

// Cut and flipped copies of one file, fewer for large files, as the engine's table makes.
function damagedCopies(bytes, seed) {
  const large = bytes.length > 64 * 1024;
  const cuts = large ? [100, bytes.length >> 1] : [1, 16, 100, Math.floor(bytes.length / 3), bytes.length - 1];
  const copies = [...new Set(cuts)].filter((n) => n >= 1 && n < bytes.length).map((n) => bytes.subarray(0, n));
  const flips = [[Math.min(bytes.length - 1, 8 + (seed % 56))], Array.from({ length: 8 }, (_, k) => Math.floor(((2 * k + 1) * bytes.length) / 16))];
  if (!large) flips.push([bytes.length >> 1]);
  for (const offsets of flips) {
    const copy = Buffer.from(bytes);
    for (const offset of offsets) copy[offset] ^= 0xff;
    copies.push(copy);
  }
  return copies;
}

test('damaged copies of every compat image give a hash or "0", the same on every path', async (t) => {
  const dir = scratchDir();
  const rows = compatTable().filter((row) => fs.statSync(row.file).isFile() && fs.statSync(row.file).size >= 2);
  let written = 0;
  const worst = { peakMb: 0, ms: 0 };
  // Written and hashed a slice at a time, so that the copies never fill the disk.
  for (let start = 0; start < rows.length; start += 160) {
    const batches = [];
    for (const row of rows.slice(start, start + 160)) {
      const copies = damagedCopies(fs.readFileSync(row.file), row.path.length);
      const files = copies.map((bytes, k) => {
        const file = path.join(dir, `${written++}-${k}`);
        fs.writeFileSync(file, bytes);
        return file;
      });
      if (batches.length === 0 || batches.at(-1).length > 100) batches.push([]);
      batches.at(-1).push(...files);
    }
    const slice = await checkCases(batches);
    worst.peakMb = Math.max(worst.peakMb, slice.peakMb);
    worst.ms = Math.max(worst.ms, slice.ms);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir);
  }
  t.diagnostic(`${written} damaged copies of ${rows.length} compat images; ${figures(worst)}`);
  assert.ok(written > 2500);
});

test('every case of the hostile manifest gives "0" on every path, quickly, silently and in bounded memory', async (t) => {
  const cases = hostileCases().filter(({ kind, file }) => {
    if (kind === 'unreadable' && process.getuid() === 0) return false; // root reads it all the same
    return kind !== 'device' && kind !== 'sparse' ? true : fs.existsSync(file);
  });
  assert.ok(cases.length > 40);
  // The compat folder's own hostile files go along.
  const compatHostile = path.join(compatDir, 'images', 'hostile');
  const files = [...cases.map(({ file }) => file), ...fs.readdirSync(compatHostile).map((name) => path.join(compatHostile, name))];
  // A flat image's hash is 0, so the cases that decode answer "0" too.
  t.diagnostic(`${files.length} cases; ${figures(await checkCases(files.map((file) => [file]), () => '0'))}`);
});

test('odd names are only names', async () => {
  const dir = scratchDir();
  const image = compatTable().find((row) => row.format === 'png' && row.expected !== '0');
  const names = [`it's "quoted".png`, '$(touch pwned).png', '`touch pwned`; true.png', 'new\nline.png', '-rf.png',
    '--version', ' leading space.png', 'ünï cødé.png'];
  for (const name of names) fs.copyFileSync(image.file, path.join(dir, name));
  // Relative names, from a child whose working directory is `dir`: "-rf.png" stays a name.
  await checkCases(names.map((name) => [name]), () => image.expected, dir);
  assert.equal(fs.existsSync(path.join(dir, 'pwned')), false, 'a name was run as a command');
});
