'use strict';

// File names as bytes: shown on a line of text and read back exactly, and given exactly in JSON;
// and the saved hashes that carry them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { escapeJsonText, jsonName, nameText, shownName, unescapeName } = require('../cli/names.js');
const { readSavedHashes } = require('../cli/saved-hashes.js');
const { scratchDir } = require('./support');

const bytes = (...parts) => Buffer.concat(parts.map((part) => (typeof part === 'string' ? Buffer.from(part) : Buffer.from(part))));

// [name as bytes, as shown on a line]
const NAMES = [
  [bytes('plain.jpg'), 'plain.jpg'],
  [bytes('été à la mer.png'), 'été à la mer.png'],
  [bytes('tab\there'), 'tab\\there'],
  [bytes('new\nline\r'), 'new\\nline\\r'],
  [bytes('back\\slash'), 'back\\\\slash'],
  [bytes('bell\x07 del\x7f'), 'bell\\x07 del\\x7f'],
  [bytes('caf', [0xe9], '.jpg'), 'caf\\xe9.jpg'], // Latin-1, not UTF-8
  [bytes([0xc3]), '\\xc3'], // a UTF-8 sequence cut short
  [bytes([0xc3, 0xa9, 0xc3]), 'é\\xc3'],
  [bytes([0xc2, 0x85]), '\\xc2\\x85'], // U+0085, a C1 control: each of its bytes
  [bytes([0xed, 0xa0, 0x80]), '\\xed\\xa0\\x80'], // an encoded surrogate is no UTF-8
  [bytes('\\x41'), '\\\\x41'], // what looks like an escape is escaped itself
  [bytes('😀'), '😀'],
  // Line and paragraph separators, and the bidirectional controls: each of their bytes.
  [bytes('a\u2028b\u2029c'), 'a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c'],
  [bytes('gpj.\u202eevil'), 'gpj.\\xe2\\x80\\xaeevil'], // a right-to-left override
  ...['\u061c', '\u200e', '\u200f', '\u202a', '\u202b', '\u202c', '\u202d', '\u2066', '\u2067', '\u2068', '\u2069'].map((mark) => [
    bytes(`x${mark}`), `x${[...Buffer.from(mark)].map((byte) => `\\x${byte.toString(16)}`).join('')}`]),
  [bytes('\u2027\u202f\u2065\u206a'), '\u2027\u202f\u2065\u206a'], // their neighbours are shown
];

test('a name is shown on one line, escaped only where it must be, and read back to the same bytes', () => {
  for (const [name, shown] of NAMES) {
    assert.equal(shownName(name), shown, JSON.stringify(shown));
    assert.doesNotMatch(shownName(name), /[\n\r\t]/);
    assert.deepEqual(unescapeName(shown), name, JSON.stringify(shown));
    const text = nameText(name);
    assert.deepEqual(jsonName(name), text === null ? { path: shown, pathBase64: name.toString('base64') } : { path: text });
  }
  for (const bad of ['trailing\\', 'unknown \\q', 'short \\x4', 'not hex \\xzz']) {
    assert.throws(() => unescapeName(bad), SyntaxError, bad);
  }
});

test('JSON text writes DEL, C1 controls, the separators and the bidirectional controls as \\u escapes, and parses to the same', () => {
  const cases = [
    ['\x7f', '\\u007f'], ['\x80', '\\u0080'], ['\x9b', '\\u009b'], ['\x9f', '\\u009f'], ['\u2028', '\\u2028'], ['\u2029', '\\u2029'],
    ['\u061c', '\\u061c'], ['\u200f', '\\u200f'], ['\u202e', '\\u202e'], ['\u2066', '\\u2066'],
    ['\x01', '\\u0001'], ['\n', '\\n'], // C0, as JSON.stringify writes them
    ['\xa0', '\xa0'], ['é', 'é'], ['😀', '😀'], ['\u2027', '\u2027'],
  ];
  for (const [character, written] of cases) {
    const value = { path: `a${character}b`, n: 1 };
    const text = escapeJsonText(JSON.stringify(value));
    assert.equal(text, `{"path":"a${written}b","n":1}`, JSON.stringify(character));
    assert.deepEqual(JSON.parse(text), value);
  }
});

test('saved hashes: JSON and plain lines alike, each bad line named, and only hash texts as the engine writes them', async () => {
  const dir = scratchDir();
  const eight = (value) => Object.fromEntries(['identity', 'flop', 'flip', 'rotate90', 'rotate180', 'rotate270', 'transpose', 'transverse'].map((name) => [name, value]));
  const lines = [
    '5\tplain.jpg',
    JSON.stringify({ path: 'a.jpg', hash: '18446744073709551615', width: 4, height: 3, size: 10, modified: '2020-01-02T03:04:05.000Z', orientation: 6 }),
    JSON.stringify({ path: 'ignored', pathBase64: Buffer.from('caf\xe9.jpg', 'latin1').toString('base64'), hash: '7', hashes: eight('7') }),
    '',
    '9\tnew\\nline.jpg\r',
    '6\tplain.jpg', // the same image again: taken once
    JSON.stringify({ path: 'big.jpg', hash: '1', hashes: eight('99999999999999999999') }), // hashes out of range: none
    JSON.stringify({ path: 'x.jpg', hash: '00123' }),
    '00123\tpadded.jpg',
    '18446744073709551616\tabove.jpg',
    JSON.stringify({ path: 'n.jpg', hash: 5 }),
    JSON.stringify({ hash: '5' }),
    JSON.stringify({ path: '', hash: '5' }),
    'no tab here',
    '5\t',
    '5\tbad \\q escape',
  ];
  const file = path.join(dir, 'saved.txt');
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  const { images, problems, badLines } = await readSavedHashes(file, { rotations: true });
  assert.deepEqual((await readSavedHashes(file)).images.map((image) => image.hashes), images.map(() => null), 'the eight hashes are kept only for a search by rotations');
  assert.equal(badLines, problems.length);
  assert.deepEqual(images.map((image) => [image.name.toString('latin1'), image.hash, image.hashes && image.hashes.flop]), [
    ['plain.jpg', '5', undefined],
    ['a.jpg', '18446744073709551615', undefined],
    ['caf\xe9.jpg', '7', '7'],
    ['new\nline.jpg', '9', undefined],
    ['big.jpg', '1', undefined],
  ].map(([name, hash, flop]) => [name, hash, flop ?? null]));
  assert.deepEqual(images[1], {
    ...images[1], format: null, width: 4, height: 3, size: 10, modified: Date.parse('2020-01-02T03:04:05.000Z'), orientation: 6, otherNames: [],
  });
  assert.deepEqual([images[0].size, images[0].width, images[0].modified, images[0].orientation], [null, 0, null, 1], 'a plain line gives only the hash and the name');
  const shown = path.basename(file);
  assert.deepEqual(problems.map((problem) => [path.basename(problem.where), problem.reason.replace(/^no saved hash \((.*)\)$/, '$1')]), [
    [`${shown}:8`, 'no hash text (decimal, 0 to 2^64 - 1): "00123"'],
    [`${shown}:9`, 'no hash text (decimal, 0 to 2^64 - 1): "00123"'],
    [`${shown}:10`, 'no hash text (decimal, 0 to 2^64 - 1): "18446744073709551616"'],
    [`${shown}:11`, 'no hash text (decimal, 0 to 2^64 - 1): 5'],
    [`${shown}:12`, 'no "path"'],
    [`${shown}:13`, 'no "path"'],
    [`${shown}:14`, 'neither a JSON object nor HASH<TAB>PATH'],
    [`${shown}:15`, 'no path after the tab'],
    [`${shown}:16`, "unknown escape '\\q' in a name"],
  ]);
});
