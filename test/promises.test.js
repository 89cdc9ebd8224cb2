'use strict';

// The library API of glimmark/promises: paths and bytes in, the hash or a coded error out.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const glimmark = require('..');
const promises = require('glimmark/promises');
const binding = require('../lib/binding.js');
const { DATA_OFFSET, TIFF_LONG, TIFF_SHORT, riff, tiff } = require('./helpers/bytes.js');
const { compatTable, decodedFormats, distinctImages, makeFifo, repoRoot, scratchDir } = require('./support');

// What the engine makes of each compat row, by path and by bytes: both the same, the hash or the reason.
const outcome = (settled) => (settled.status === 'fulfilled' ? settled.value : `${settled.reason.code} ${settled.reason.reason}`);

test('the bytes of every compat file hash as the file does, through the pool and on the calling thread', async () => {
  const rows = compatTable().filter((row) => fs.statSync(row.file).isFile());
  const formats = decodedFormats();
  // With failOn: 'none' every row gives pHash's value, the cut-short files' included; by default
  // those whose data end early are refused.
  for (const failOn of ['none', undefined]) {
    const options = failOn ? { failOn } : undefined;
    const byPath = await Promise.allSettled(rows.map((row) => promises.imageHash(row.file, options)));
    const byBytes = await Promise.allSettled(rows.map((row) => promises.imageHash(fs.readFileSync(row.file), options)));
    rows.forEach((row, i) => {
      const label = `${row.path}, failOn ${failOn}`;
      assert.equal(outcome(byBytes[i]), outcome(byPath[i]), label);
      const engine = binding.hashSync(row.file);
      const cutShort = failOn === undefined && engine.status === 'ok' && engine.damage === 'truncated';
      if (cutShort) assert.equal(outcome(byPath[i]), 'ERR_GLIMMARK_UNREADABLE truncated', label);
      else if (row.expected !== '0') assert.equal(byPath[i].value, row.expected, label);
      else if (!formats.has(row.format)) assert.equal(byPath[i].reason.code, 'ERR_GLIMMARK_UNREADABLE', label);
      let sync;
      try {
        sync = promises.hashBytesSync(fs.readFileSync(row.file), options);
      } catch (error) {
        sync = `${error.code} ${error.reason}`;
      }
      assert.equal(sync, outcome(byPath[i]), label);
    });
  }
});

test('every kind of bytes and of path names the same image', async () => {
  const [image] = distinctImages(1);
  const bytes = fs.readFileSync(image.file);
  const arrayBuffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
  const shared = new SharedArrayBuffer(bytes.length);
  new Uint8Array(shared).set(bytes);
  // A view into the middle of a larger buffer: only its own bytes count.
  const padded = Buffer.concat([Buffer.from('junk'), bytes, Buffer.from('tail')]);
  const inputs = {
    'a path': image.file,
    'a file: URL': pathToFileURL(image.file),
    'a Buffer': bytes,
    'a Uint8Array': new Uint8Array(arrayBuffer),
    'an Int8Array': new Int8Array(arrayBuffer),
    'a DataView into a larger buffer': new DataView(padded.buffer, padded.byteOffset + 4, bytes.length),
    'an ArrayBuffer': arrayBuffer,
    'a SharedArrayBuffer': shared,
  };
  const { width, height } = binding.hashSync(image.file);
  for (const [label, input] of Object.entries(inputs)) {
    assert.equal(await promises.imageHash(input), image.expected, label);
    assert.deepEqual(await promises.imageDetails(input), { hash: image.expected, format: image.format, width, height, warnings: [] }, label);
  }
  // The buffer may be dropped, or detached by a transfer, while the hash runs.
  const transferable = arrayBuffer.slice(0);
  const pending = promises.imageHash(new Uint8Array(transferable));
  structuredClone(transferable, { transfer: [transferable] });
  assert.equal(transferable.byteLength, 0);
  assert.equal(await pending, image.expected);
});

test('a flat picture resolves with its genuine hash, "0"', async () => {
  const flat = compatTable().find((row) => row.expected === '0' && row.class === 'phash' && decodedFormats().has(row.format));
  assert.ok(flat, 'a flat compat image');
  assert.equal(await promises.imageHash(flat.file), '0');
  assert.equal(promises.hashBytesSync(fs.readFileSync(flat.file)), '0');
  assert.equal(glimmark.imageHashSync(flat.file), '0', 'the five exports still call it a failure');
});

// A coded error: the system's code for the file itself, ERR_GLIMMARK_UNREADABLE with a reason for the image.
function expectError(expected) {
  return (error) => {
    for (const [key, value] of Object.entries(expected)) assert.equal(error[key], value, `${key} of ${error.message}`);
    assert.ok(error instanceof Error);
    if (error.path !== undefined) assert.ok(error.message.includes(error.path), error.message);
    return true;
  };
}

test('each reason a file or an image cannot be hashed has its code', async () => {
  const dir = scratchDir();
  const [image] = distinctImages(1);
  const bytes = fs.readFileSync(image.file);
  const write = (name, content) => {
    fs.writeFileSync(path.join(dir, name), content);
    return path.join(dir, name);
  };
  fs.symlinkSync('loop-b', path.join(dir, 'loop-a'));
  fs.symlinkSync('loop-a', path.join(dir, 'loop-b'));
  const cases = [
    [path.join(dir, 'missing.jpg'), { code: 'ENOENT', errno: -2, syscall: 'open' }],
    [path.join(write('file', 'x'), 'below'), { code: 'ENOTDIR', syscall: 'open' }],
    [dir, { code: 'EISDIR', syscall: 'open', path: dir }],
    [path.join(dir, 'loop-a'), { code: 'ELOOP', syscall: 'open' }],
    [dir + '/x'.repeat(3000), { code: 'ENAMETOOLONG', syscall: 'open' }],
    [makeFifo(dir), { code: 'ERR_GLIMMARK_UNREADABLE', reason: 'not-a-file' }],
    [write('notes.jpg', 'plain text'), { code: 'ERR_GLIMMARK_UNREADABLE', reason: 'not-an-image' }],
    [write('cut.jpg', bytes.subarray(0, 100)), { code: 'ERR_GLIMMARK_UNREADABLE', reason: 'truncated' }],
    [write('broken.gif', Buffer.concat([Buffer.from('GIF89a'), Buffer.alloc(7), Buffer.from([0x3b])])), { code: 'ERR_GLIMMARK_UNREADABLE', reason: 'corrupt' }],
    [write('huge.pgm', 'P5 70000 70000 255\n'), { code: 'ERR_GLIMMARK_UNREADABLE', reason: 'too-large' }],
    [write('bomb.webp', webpOfOneColour(16383, 16383)), { code: 'ERR_GLIMMARK_UNREADABLE', reason: 'over-budget' }],
    [write('float.tif', floatTiff()), { code: 'ERR_GLIMMARK_UNREADABLE', reason: 'unsupported' }],
  ];
  for (const [file, expected] of cases) {
    await assert.rejects(promises.imageHash(file), expectError({ path: file, ...expected }), file.slice(0, 100));
  }
  await assert.rejects(promises.imageHash(Buffer.from('text')), expectError({ code: 'ERR_GLIMMARK_UNREADABLE', reason: 'not-an-image', path: undefined }));
  assert.throws(() => promises.hashBytesSync(bytes.subarray(0, 100)), expectError({ code: 'ERR_GLIMMARK_UNREADABLE', reason: 'truncated' }));
});

test('a file without read permission gives EACCES', { skip: process.platform !== 'linux' && 'Linux only' }, () => {
  const dir = scratchDir();
  const file = path.join(dir, 'secret.jpg');
  fs.copyFileSync(distinctImages(1)[0].file, file);
  fs.chmodSync(file, 0);
  fs.chmodSync(dir, 0o755);
  // Root reads anything, so the check runs in a child without root's rights when need be.
  const script = `require(${JSON.stringify(path.join(repoRoot, 'api', 'promises.js'))}).imageHash(process.argv[1])
    .then(() => console.log('read'), (e) => console.log(e.code, e.errno, e.syscall))`;
  const asNobody = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
  const result = spawnSync(process.execPath, ['-e', script, file], { encoding: 'utf8', ...asNobody });
  assert.equal(result.stdout.trim(), 'EACCES -13 open', result.stderr);
});

test('arguments that are no image are refused as Node refuses them', async () => {
  for (const input of [42, null, undefined, {}, ['a.jpg'], Symbol('x')]) {
    await assert.rejects(promises.imageHash(input), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  }
  await assert.rejects(promises.imageHash('a\0b.jpg'), { code: 'ERR_INVALID_ARG_VALUE' });
  await assert.rejects(promises.imageHash(new URL('https://example.invalid/a.jpg')), { code: 'ERR_INVALID_URL_SCHEME' });
  await assert.rejects(promises.imageHash('a.jpg', { signal: 'soon' }), { code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => promises.hashBytesSync('a.jpg'), { code: 'ERR_INVALID_ARG_TYPE' });
});

// The smallest lossless WebP of one colour at any size: every pixel costs zero bits.
function webpOfOneColour(width, height) {
  let bits = 0n;
  let count = 0n;
  const put = (value, n) => {
    bits |= BigInt(value) << count;
    count += BigInt(n);
  };
  put(width - 1, 14);
  put(height - 1, 14);
  put(0, 4);
  put(0, 3);
  for (const symbol of [100, 200, 50, 255]) {
    put(0b101, 3);
    put(symbol, 8);
  }
  put(0b0001, 4);
  const data = Buffer.alloc(Number((count + 7n) / 8n));
  for (let i = 0; i < data.length; i++) data[i] = Number((bits >> BigInt(8 * i)) & 0xffn);
  const vp8l = Buffer.concat([Buffer.from([0x2f]), data, Buffer.alloc(4)]);
  return riff('WEBP', [['VP8L', vp8l]]);
}

// A 2 x 2 TIFF of 32-bit float samples (SampleFormat 3), a variant the engine does not read.
function floatTiff() {
  const S = TIFF_SHORT;
  const L = TIFF_LONG;
  return tiff([[256, S, 2], [257, S, 2], [258, S, 32], [259, S, 1], [262, S, 1], [273, L, DATA_OFFSET],
    [277, S, 1], [278, S, 2], [279, L, 16], [339, S, 3]], Buffer.alloc(16));
}

test('hammingDistance is the main module\'s lenient one; distance is strict', () => {
  assert.equal(promises.hammingDistance, glimmark.hammingDistance);
  assert.equal(promises.distance('0', '18446744073709551615'), 64);
  assert.equal(promises.distance(0n, -1n), 64, 'a negative bigint is the signed form');
  assert.equal(promises.distance('5', `0x${promises.toHex('12')}`), 2);
  for (const bad of ['abc', '0x123', '00', '18446744073709551616', '12 ', 5, 5.5, null, undefined, {}, 1n << 64n, -(1n << 63n) - 1n]) {
    assert.throws(() => promises.distance(bad, '0'), (error) => error instanceof TypeError || error instanceof RangeError, String(bad));
  }
  // The lenient one counts the hex text as 0 and silently answers; the strict one refuses it.
  const hex = promises.toHex('18446744073709551615');
  assert.equal(glimmark.hammingDistance(hex, '0'), 0);
  assert.throws(() => promises.distance(hex, '0'), TypeError);
});
