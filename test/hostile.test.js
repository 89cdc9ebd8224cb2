'use strict';
// Hostile input through the add-on: damaged copies of every compat image, the hostile
// headers of test/hostile, zlib bombs built here, and paths that are no image or have odd
// names. Every case runs in a child process, through imageHashSync, imageHash and oldHash,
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
const zlib = require('node:zlib');

const { addonEntry, compatDir, compatTable, makeFifo, scratchDir } = require('./support');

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

test('headers that ask for impossible or huge sizes give "0"', async (t) => {
  const folders = [path.join(__dirname, 'hostile'), path.join(compatDir, 'images', 'hostile')];
  const files = folders.flatMap((folder) =>
    fs.readdirSync(folder).filter((name) => !/\.(md|py)$/.test(name)).map((name) => path.join(folder, name)));
  assert.ok(files.length > 25);
  t.diagnostic(`${files.length} headers; ${figures(await checkCases(files.map((file) => [file]), () => '0'))}`);
});

// A zlib stream of n zero bytes in one fixed-Huffman block: a literal 0, then copies of 258
// bytes at distance 1, 13 bits each.
function zeroStream(n) {
  const out = Buffer.alloc(16 + Math.ceil((n / 258) * 13 / 8) + 258);
  let size = 0, acc = 0, bits = 0;
  const put = (value, count) => {
    acc |= value << bits;
    bits += count;
    while (bits >= 8) {
      out[size++] = acc & 0xff;
      acc >>>= 8;
      bits -= 8;
    }
  };
  out[size++] = 0x78;
  out[size++] = 0x01;
  put(0b011, 3); // last block, fixed codes
  // Huffman codes go in most significant bit first: these are already reversed.
  const literalZero = () => put(0b00001100, 8);
  let left = n;
  if (left > 0) {
    literalZero();
    left -= 1;
  }
  for (; left >= 258; left -= 258) put(0b10100011, 13); // length 258 (code 285), distance 1 (code 0)
  for (; left > 0; left -= 1) literalZero();
  put(0, 7); // end of block
  if (bits > 0) put(0, 8 - bits);
  out.writeUInt32BE(((n % 65521) * 65536 + 1) >>> 0, size);
  return out.subarray(0, size + 4);
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(data, zlib.crc32(type)));
  return Buffer.concat([head, data, crc]);
}

function grayPng(width, height, interlaced, zeros) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 0, 0, 0, interlaced ? 1 : 0], 8);
  return Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zeroStream(zeros)), pngChunk('IEND', Buffer.alloc(0))]);
}

function interlacedBytes(width, height) {
  const passes = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];
  let total = 0;
  for (const [x0, y0, dx, dy] of passes) {
    const columns = Math.ceil(Math.max(0, width - x0) / dx);
    const rows = Math.ceil(Math.max(0, height - y0) / dy);
    if (columns > 0) total += rows * (columns + 1);
  }
  return total;
}

test('zlib bombs and an interlaced PNG at the pixel limit stay quick and bounded', async (t) => {
  const dir = scratchDir();
  const bombs = {
    // 1000 x 1000 pixels need 1 MB of image data; the stream inflates on to 2 GiB.
    'inflating-2-gib-past-the-image.png': grayPng(1000, 1000, false, 2 ** 31),
    'interlaced-16383x16383.png': grayPng(16383, 16383, true, interlacedBytes(16383, 16383)),
  };
  for (const [name, bytes] of Object.entries(bombs)) {
    fs.writeFileSync(path.join(dir, name), bytes);
  }
  // One at a time: these two are the slowest cases, and are timed alone.
  for (const name of Object.keys(bombs)) {
    // The interlaced image is all black, and a flat image hashes to 0.
    t.diagnostic(`${name}: ${figures(await checkCases([[path.join(dir, name)]], () => '0'))}`);
  }
});

test('paths that are no image give "0" at once, and odd names are only names', async () => {
  const dir = scratchDir();
  const fifo = makeFifo(dir);
  fs.symlinkSync(path.join(dir, 'nowhere.png'), path.join(dir, 'dangling.png'));
  fs.mkdirSync(path.join(dir, 'folder.png'));
  const longPath = dir + '/abcdefghij'.repeat(1000);
  const notImages = [fifo, path.join(dir, 'dangling.png'), path.join(dir, 'folder.png'), '/dev/zero', longPath,
    path.join(dir, 'missing.png'), ''];
  await checkCases(notImages.map((file) => [file]), () => '0');

  const image = compatTable().find((row) => row.format === 'png' && row.expected !== '0');
  const names = [`it's "quoted".png`, '$(touch pwned).png', '`touch pwned`; true.png', 'new\nline.png', '-rf.png',
    '--version', ' leading space.png', 'ünï cødé.png'];
  for (const name of names) fs.copyFileSync(image.file, path.join(dir, name));
  // Relative names, from a child whose working directory is `dir`: "-rf.png" stays a name.
  await checkCases(names.map((name) => [name]), () => image.expected, dir);
  assert.equal(fs.existsSync(path.join(dir, 'pwned')), false, 'a name was run as a command');
});
