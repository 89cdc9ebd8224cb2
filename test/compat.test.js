'use strict';
// The add-on over the whole compat table: the hash texts the engine promises, the same
// from every function and every thread, in the one text format.

const assert = require('node:assert/strict');
const { test } = require('node:test');

const glimmark = require('..');
const { compatTable, decodedFormats } = require('./support');

const rows = compatTable();
const decoded = decodedFormats();
const covered = (row) => decoded.has(row.format) || row.expected === '0';
const syncHashes = new Map(rows.map((row) => [row.path, glimmark.imageHashSync(row.file)]));

test('the table and the list of decoded formats are there', () => {
  assert.ok(rows.length > 500, `${rows.length} rows`);
  assert.ok(decoded.has('jpeg') && decoded.has('png'), [...decoded].join(' '));
});

test('imageHashSync gives the expected text on every row of a decoded format and on every failing row', () => {
  const wrong = rows
    .filter(covered)
    .filter((row) => syncHashes.get(row.path) !== row.expected)
    .map((row) => `${row.path} [${row.class}, ${row.format}]: expected ${row.expected}, got ${syncHashes.get(row.path)}`);
  assert.deepEqual(wrong, []);
});

test('every hash text is plain decimal: no sign, no leading zero, at most 20 digits', () => {
  for (const [file, hash] of syncHashes) {
    assert.match(hash, /^(0|[1-9][0-9]{0,19})$/, file);
    assert.ok(BigInt(hash) < 2n ** 64n, file);
  }
});

test('imageHash and imagehash deliver what imageHashSync returns, on every row at once', async () => {
  const delivered = await Promise.all(
    rows.map((row, i) => new Promise((resolve) => {
      const fn = i % 2 ? glimmark.imageHash : glimmark.imagehash;
      fn(row.file, (error, hash) => resolve({ row, error, hash }));
    })),
  );
  for (const { row, error, hash } of delivered) {
    assert.equal(hash, syncHashes.get(row.path), row.path);
    if (hash === '0') assert.equal(error.message, 'Error getting image hash', row.path);
    else assert.equal(error, undefined, row.path);
  }
});

test('oldHash is the hash text as the nearest double, on every row', () => {
  for (const row of rows) {
    assert.equal(glimmark.oldHash(row.file), Number(BigInt(syncHashes.get(row.path))), row.path);
  }
});

test('hammingDistance of two fixtures counts the differing bits of their 64-bit hashes', () => {
  const hashes = [...new Set(syncHashes.values())].filter((hash) => hash !== '0');
  const popcount = (value) => value.toString(2).split('1').length - 1;
  for (let i = 0; i + 1 < hashes.length; i++) {
    const [a, b] = [hashes[i], hashes[i + 1]];
    assert.equal(glimmark.hammingDistance(a, b), popcount(BigInt(a) ^ BigInt(b)), `${a} ${b}`);
    assert.equal(glimmark.hammingDistance(a, a), 0);
  }
});
