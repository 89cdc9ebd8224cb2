'use strict';

// The forms a hash takes in a database, at their edges, and through a real SQLite database.

const test = require('node:test');
const assert = require('node:assert/strict');

const promises = require('glimmark/promises');
const similar = require('glimmark/similar');
const { hashValue, isHashText } = require('../lib/hash-forms.js');
const { distinctImages, generator } = require('./support');

const { distance, fromBigInt, fromHex, fromSigned, toBigInt, toHex, toSigned } = promises;

const EDGES = [
  { text: '0', hex: '0000000000000000', signed: 0n },
  { text: '1', hex: '0000000000000001', signed: 1n },
  { text: '9223372036854775807', hex: '7fffffffffffffff', signed: 9223372036854775807n },
  { text: '9223372036854775808', hex: '8000000000000000', signed: -9223372036854775808n },
  { text: '18446744073709551615', hex: 'ffffffffffffffff', signed: -1n },
];

test('every form round-trips at the edges of the 64-bit range', () => {
  for (const { text, hex, signed } of EDGES) {
    assert.equal(toHex(text), hex);
    assert.equal(fromHex(hex), text);
    assert.equal(fromHex(`0x${hex.toUpperCase()}`), text);
    assert.equal(toBigInt(text), BigInt(text));
    assert.equal(fromBigInt(BigInt(text)), text);
    assert.equal(toSigned(text), signed);
    assert.equal(fromSigned(signed), text);
    // The text node-postgres reads a bigint column into.
    assert.equal(fromSigned(signed.toString()), text);
    assert.equal(distance(signed.toString(), text), 0);
    // Any form goes into any other.
    assert.equal(toSigned(`0x${hex}`), signed);
    assert.equal(toHex(signed), hex);
    assert.equal(distance(text, signed), 0);
  }
  assert.equal(fromSigned(123), '123', 'an exact number is taken');
});

test('what is not a hash in the expected form is refused, never read as another hash', () => {
  const refusals = [
    () => fromHex('123'), () => fromHex('00000000000000000'), () => fromHex('000000000000000g'), () => fromHex(12),
    () => fromSigned(9223372036854775807n + 1n), () => fromSigned(2 ** 63), () => fromSigned(5.5),
    () => fromBigInt(1n << 64n), () => fromBigInt(-(1n << 63n) - 1n), () => fromBigInt(5),
    () => toHex('-1'), () => toHex('18446744073709551616'), () => toHex('1e3'), () => toSigned(12),
  ];
  for (const refuse of refusals) {
    assert.throws(refuse, (error) => (error instanceof TypeError || error instanceof RangeError) && typeof error.code === 'string', String(refuse));
  }
});

// [text, what fromSigned makes of it, its distance from hash 0]; a result, or the class of the
// error. A signed text without a minus is also an unsigned hash text and keeps that meaning for
// distance; only fromSigned reads a text at or above 2^63 as out of its range.
const SIGNED_TEXTS = [
  ['-1', '18446744073709551615', 64],
  ['-9223372036854775808', '9223372036854775808', 1],
  ['9223372036854775807', '9223372036854775807', 63],
  ['-2', '18446744073709551614', 63],
  ['0', '0', 0],
  ['5', '5', 2],
  ['9223372036854775808', RangeError, 1],
  ['18446744073709551615', RangeError, 64],
  ['-9223372036854775809', RangeError, RangeError],
  ['-18446744073709551615', RangeError, RangeError],
  ['-0', TypeError, TypeError],
  ['-01', TypeError, TypeError],
  ['01', TypeError, TypeError],
  ['+5', TypeError, TypeError],
  [' -1', TypeError, TypeError],
  ['-1 ', TypeError, TypeError],
  ['--1', TypeError, TypeError],
  ['-', TypeError, TypeError],
  ['-0x01', TypeError, TypeError],
  [`-${'9'.repeat(40)}`, RangeError, RangeError],
  ['', TypeError, TypeError],
];

test('fromSigned and distance take the signed decimal text of a bigint column', () => {
  const attempt = (call) => {
    try {
      return call();
    } catch (error) {
      return error.constructor;
    }
  };
  for (const [text, hash, fromZero] of SIGNED_TEXTS) {
    assert.equal(attempt(() => fromSigned(text)), hash, `fromSigned(${JSON.stringify(text)})`);
    assert.equal(attempt(() => distance(text, '0')), fromZero, `distance(${JSON.stringify(text)}, '0')`);
    assert.equal(attempt(() => distance(0n, text)), fromZero, `distance(0n, ${JSON.stringify(text)})`);
  }
  // The other forms do not take a minus: only a signed column's reader needs one.
  for (const other of [toHex, toBigInt, toSigned, (text) => new similar.HashIndex().add('a', text)]) {
    assert.throws(() => other('-1'), TypeError, String(other));
  }
});

// [text, its value read strictly, its value read zero-padded]; a value is a bigint, or the class of
// the error. isHashText holds exactly for the texts the strict reading takes as decimal.
const TEXTS = [
  ['0', 0n, 0n],
  ['7', 7n, 7n],
  ['18446744073709551615', (1n << 64n) - 1n, (1n << 64n) - 1n],
  ['18446744073709551616', RangeError, RangeError],
  ['99999999999999999999', RangeError, RangeError],
  ['00', TypeError, 0n],
  ['00123', TypeError, 123n],
  ['00000000000000000001', TypeError, 1n],
  ['018446744073709551615', TypeError, TypeError], // 21 digits: longer than any hash text
  ['000000000000000000001', TypeError, TypeError],
  ['0x00000000000000ff', 255n, 255n],
  ['00x0000000000000ff', TypeError, TypeError],
  ['', TypeError, TypeError],
  ['-1', TypeError, TypeError],
  [' 12', TypeError, TypeError],
  ['12 ', TypeError, TypeError],
  ['+5', TypeError, TypeError],
  ['1e3', TypeError, TypeError],
  ['٣', TypeError, TypeError], // a digit, but not an ASCII one
];

test('one reader of hash text: the engine\'s decimal form strictly, zero-padded only where asked', () => {
  const read = (text, options) => {
    try {
      return hashValue(text, options);
    } catch (error) {
      return error.constructor;
    }
  };
  for (const [text, strict, padded] of TEXTS) {
    assert.equal(read(text), strict, `${JSON.stringify(text)} strictly`);
    assert.equal(read(text, { zeroPadded: true }), padded, `${JSON.stringify(text)} zero-padded`);
    assert.equal(isHashText(text), typeof strict === 'bigint' && !text.startsWith('0x'), `isHashText(${JSON.stringify(text)})`);
  }
  for (const notText of [7, 7n, null, undefined, ['7'], { toString: () => '7' }]) assert.equal(isHashText(notText), false, String(notText));
});

test('the grouping takes a zero-padded hash text as it always has; the strict API refuses it', () => {
  const images = [{ id: 'a', hash: '00123' }, { id: 'b', hash: '122' }, { id: 'c', hash: '00000000000000000122' }];
  const [group] = similar.groupNearDuplicates(images, 1);
  assert.deepEqual(group.images.map((image) => [image.id, image.distance]), [['a', 0], ['b', 1], ['c', 1]]);
  assert.throws(() => similar.groupWithRepresentatives(images, 1), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => new similar.HashIndex().add('a', '00123'), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => promises.distance('00123', '123'), { code: 'ERR_INVALID_ARG_VALUE' });
});

// The recipe of docs/api.md, with better-sqlite3 as it is installed here: built for Node.js 20, it
// does not load under another Node's ABI.
let betterSqlite;
try {
  const Database = require('better-sqlite3');
  new Database(':memory:').close();
  betterSqlite = Database;
} catch (error) {
  betterSqlite = error;
}

test('hashes stored as SQLite INTEGER keep every bit and can be searched by distance',
  { skip: betterSqlite instanceof Error && `better-sqlite3 does not load here: ${betterSqlite.message.split('\n')[0]}` }, async () => {
  const Database = betterSqlite;
  const db = new Database(':memory:');
  db.exec('CREATE TABLE images (name TEXT, hash INTEGER NOT NULL)');
  // Popcount of the exclusive or, from JavaScript: SQLite has no such function of its own.
  db.function('hamming', { deterministic: true, safeIntegers: true }, (a, b) => BigInt(distance(a, b)));
  const insert = db.prepare('INSERT INTO images VALUES (?, ?)');
  const random = generator(5);
  const stored = [...EDGES.map(({ text }) => text)];
  for (let i = 0; i < 200; i++) stored.push(((BigInt(random()) << 32n) | BigInt(random())).toString());
  const images = distinctImages(3);
  for (const image of images) stored.push(await promises.imageHash(image.file));
  stored.forEach((text, i) => insert.run(`image-${i}`, toSigned(text)));

  const rows = db.prepare('SELECT name, hash FROM images ORDER BY rowid').safeIntegers(true).all();
  assert.deepEqual(rows.map((row) => fromSigned(row.hash)), stored);
  // A text bound as it is would have been stored as a lossy REAL: the signed form is what works.
  assert.equal(db.prepare('SELECT typeof(hash) AS type FROM images LIMIT 1').get().type, 'integer');

  const probe = stored[stored.length - 1];
  const near = db.prepare('SELECT name FROM images WHERE hamming(hash, ?) <= 10 ORDER BY rowid').safeIntegers(true)
    .all(toSigned(probe)).map((row) => row.name);
  const expected = stored.map((text, i) => [text, i]).filter(([text]) => distance(text, probe) <= 10).map(([, i]) => `image-${i}`);
  assert.deepEqual(near, expected);
  assert.ok(near.includes(`image-${stored.length - 1}`));
  db.close();
});
