'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { hammingDistance } = require('..');

const max = '18446744073709551615';

// [arguments, distance]. Texts are read like a formatted stream reads an unsigned number:
// leading blanks skipped, a sign taken, digits up to the first non-digit; no number, or one
// that does not fit in 64 bits, counts as 0.
const cases = [
  [['123', '123'], 0],
  [['0', max], 64],
  [[max, max], 0],
  [['0', '5'], 2],
  [['letters', '1'], 1],
  [[7], 3],
  [[], 0],
  [[12, 10], 2],
  [['12abc', '12'], 0],
  [['0', '0'], 0],
  [['', '0'], 0],
  [[' 42', '0'], 3],
  [['\n\t42', '0'], 3],
  [['+7', '0'], 3],
  [['0x1F', '0'], 0],
  [['18446744073709551616', '0'], 0],
  [['-1', '0'], 64],
  [['-1', max], 0],
  [['9223372036854775808', '0'], 1],
  [['1', '3', '1023'], 1],
  [[{ toString: () => '5' }, '0'], 2],
  [[Symbol('hash'), '7'], 3],
  [[null, '3'], 2],
];

for (const [args, distance] of cases) {
  const shown = args.map((arg) => (typeof arg === 'string' ? JSON.stringify(arg) : String(arg))).join(', ');
  test(`hammingDistance(${shown}) is ${distance}`, () => {
    const result = hammingDistance(...args);
    assert.equal(typeof result, 'number');
    assert.equal(result, distance);
  });
}
