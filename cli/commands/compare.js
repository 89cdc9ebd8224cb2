'use strict';

// glimmark compare A B: how many bits the hashes of two images, or two hash texts, differ by.

const fs = require('node:fs');

const { hashValue } = require('../../lib/hash-forms.js');
const { nameText, shownName } = require('../names.js');
const { UsageError } = require('../options.js');

// The operand as a hash text, or null when it names a file (or holds anything but digits, and so
// is taken for a file's name). A hash text may be zero-padded, as it always could here.
function asHashText(operand) {
  const text = operand.toString();
  if (fs.existsSync(operand) || !/^[0-9]+$/.test(text)) return null;
  try {
    hashValue(text, { zeroPadded: true });
    return text;
  } catch {
    throw new UsageError(`'${text}' is neither a file nor a hash text (hash texts go up to 18446744073709551615)`);
  }
}

async function compare(config, session) {
  const given = config.operands.map((operand) => ({ operand, hash: asHashText(operand) }));
  const { library } = session.loadEngine(2); // two images at most
  const { reasonText } = require('../../lib/errors.js');
  const hashed = await Promise.all(given.map(async (item) => {
    if (item.hash !== null) return true;
    try {
      const text = nameText(item.operand);
      item.hash = await library.imageHash(text !== null ? text : await fs.promises.readFile(item.operand));
      return true;
    } catch (error) {
      session.warn(`${shownName(item.operand)}: ${reasonText(error)}`);
      return false;
    }
  }));
  if (hashed.includes(false)) return 1;
  const { hammingDistance } = require('../../api/index.js');
  session.stdout.write(`${hammingDistance(given[0].hash, given[1].hash)}\n`);
  return 0;
}

module.exports = { compare };
