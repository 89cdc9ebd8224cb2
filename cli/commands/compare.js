'use strict';

// glimmark compare A B: how many bits the hashes of two images, or two hash texts, differ by.

const fs = require('node:fs');

const { hashValue } = require('../../lib/hash-forms.js');
const { EMPTY } = require('../hash-paths.js');
const { nameText, shownName } = require('../names.js');
const { UsageError } = require('../options.js');

// The operand as a hash text, or null when it names a file (or is neither digits nor '0x' and hex
// digits, and so is taken for a file's name). A hash text may be zero-padded, as it always could
// here, or '0x' and 16 hex digits, as the library takes it.
function asHashText(operand) {
  const text = operand.toString();
  if (fs.existsSync(operand) || !/^([0-9]+|0[xX][0-9a-fA-F]+)$/.test(text)) return null;
  try {
    return hashValue(text, { zeroPadded: true }).toString();
  } catch {
    throw new UsageError(`'${text}' is neither a file nor a hash text (decimal up to 18446744073709551615, or '0x' and 16 hex digits)`);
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
      const empty = error.reason === 'not-an-image' && fs.statSync(item.operand, { throwIfNoEntry: false })?.size === 0;
      session.warn(`${shownName(item.operand)}: ${empty ? EMPTY : reasonText(error)}`);
      return false;
    }
  }));
  if (hashed.includes(false)) return 1;
  const { hammingDistance } = require('../../api/index.js');
  session.stdout.write(`${hammingDistance(given[0].hash, given[1].hash)}\n`);
  return 0;
}

module.exports = { compare };
