'use strict';

// Hashes saved by `glimmark hash`, read back so that a search can run again without the images: its
// JSON lines ({"path", "hash", ...}, with "pathBase64" for a name that is not UTF-8) or its plain
// lines (HASH, a tab, the escaped name). Both may be mixed; blank lines are skipped.

const fs = require('node:fs');

const { isHashText } = require('../lib/hash-forms.js');
const { ORIENTATIONS } = require('../lib/orientations.js');
const { shownName, unescapeName } = require('./names.js');

// `glimmark hash` writes every hash as the engine does, so a saved line holds exactly that form.
function checkHash(hash) {
  if (!isHashText(hash)) {
    throw new SyntaxError(`no hash text (decimal, 0 to 2^64 - 1): ${JSON.stringify(hash)?.slice(0, 40)}`);
  }
  return hash;
}

function nameOf(record) {
  if (typeof record.pathBase64 === 'string') return Buffer.from(record.pathBase64, 'base64');
  if (typeof record.path === 'string' && record.path !== '') return Buffer.from(record.path);
  throw new SyntaxError('no "path"');
}

const whole = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : null);

// The eight hashes a --rotations line saved, or null when the line has none (or not all eight).
function savedHashes(record) {
  const { hashes } = record;
  if (hashes === null || typeof hashes !== 'object') return null;
  return ORIENTATIONS.every((name) => isHashText(hashes[name]))
    ? Object.fromEntries(ORIENTATIONS.map((name) => [name, hashes[name]]))
    : null;
}

// What a saved image holds, lean, since there may be a million of them: how its name reads (`text`,
// `shown`) is left to the few that are printed (see showNames in groups.js), its eight orientations'
// hashes are kept only for a search that asks for them (`keepHashes`), and an image with no other
// names shares one empty list, which is replaced, never changed.
const NO_OTHER_NAMES = Object.freeze([]);

function image(name, hash, record = null, keepHashes = false) {
  if (record === null) {
    return { name, hash, format: null, width: 0, height: 0, size: null, modified: null, orientation: 1, hashes: null, otherNames: NO_OTHER_NAMES };
  }
  const modified = typeof record.modified === 'string' ? Date.parse(record.modified) : NaN;
  return {
    name,
    hash,
    format: typeof record.format === 'string' ? record.format : null,
    width: whole(record.width) ?? 0,
    height: whole(record.height) ?? 0,
    size: whole(record.size),
    modified: Number.isNaN(modified) ? null : modified,
    orientation: Number.isInteger(record.orientation) && record.orientation >= 1 && record.orientation <= 8 ? record.orientation : 1,
    hashes: keepHashes ? savedHashes(record) : null,
    otherNames: Array.isArray(record.sameFile) && record.sameFile.length > 0 ? record.sameFile.map(nameOf) : NO_OTHER_NAMES,
  };
}

// `line` is the text of `bytes`, without the line's end.
function parseLine(line, bytes, keepHashes) {
  if (line.startsWith('{')) {
    const record = JSON.parse(line);
    if (record === null || typeof record !== 'object') throw new SyntaxError('not an object');
    return image(nameOf(record), checkHash(record.hash), record, keepHashes);
  }
  const tab = line.indexOf('\t');
  if (tab === -1) throw new SyntaxError('neither a JSON object nor HASH<TAB>PATH');
  const name = unescapeName(line.slice(tab + 1));
  if (name.length === 0) throw new SyntaxError('no path after the tab');
  checkHash(line.slice(0, tab));
  // The digits read again from the bytes (all ASCII, so at the same offsets) make a string of their
  // own; a slice of the line would keep the whole line alive as long as the image.
  return image(name, bytes.toString('latin1', 0, tab));
}

// Bad lines named one by one; the rest are counted.
const PROBLEMS_NAMED = 20;
// A longer line is no saved hash (a name is at most 4 KiB, a line with its eight hashes far less);
// it is skipped rather than held.
const MAX_LINE = 1 << 20;

// The lines of the file open as `fd`, read a chunk at a time and given a chunk's worth at a time
// (an await per line would cost more than the line), each line a Buffer without its '\n'; a line
// longer than MAX_LINE comes as null.
async function* linesOf(fd) {
  let carry = [];
  let carried = 0;
  let tooLong = false;
  for await (const chunk of fs.createReadStream(null, { fd, highWaterMark: 1 << 16 })) {
    const lines = [];
    let start = 0;
    for (let end; (end = chunk.indexOf(0x0a, start)) !== -1; start = end + 1) {
      const piece = chunk.subarray(start, end);
      lines.push(tooLong || carried + piece.length > MAX_LINE ? null : carried > 0 ? Buffer.concat([...carry, piece]) : piece);
      carry = [];
      carried = 0;
      tooLong = false;
    }
    if (tooLong || carried + chunk.length - start > MAX_LINE) {
      tooLong = true;
      carry = [];
      carried = 0;
    } else if (start < chunk.length) {
      carry.push(chunk.subarray(start));
      carried += chunk.length - start;
    }
    if (lines.length > 0) yield lines;
  }
  if (tooLong) yield [null];
  else if (carried > 0) yield [Buffer.concat(carry)];
}

// The saved images in the file open as `fd`, a chunk's worth at a time, in the order of their lines,
// with their eight hashes when `keepHashes` asks for them. `tally` counts the lines that hold no
// saved hash (badLines) and names the first PROBLEMS_NAMED of them in `problems`:
// { where: 'FILE:LINE', reason }.
async function* savedImageBatches(fd, shownSource, tally, keepHashes = false) {
  let number = 0;
  const readLines = (lines) => {
    const images = [];
    for (const bytes of lines) {
      number++;
      const raw = bytes === null ? null : bytes.toString('utf8');
      const line = raw !== null && raw.endsWith('\r') ? raw.slice(0, -1) : raw;
      if (line !== null && line.trim() === '') continue;
      try {
        if (line === null) throw new SyntaxError(`a line longer than ${MAX_LINE} bytes`);
        images.push(parseLine(line, bytes, keepHashes));
      } catch (error) {
        if (++tally.badLines <= PROBLEMS_NAMED) tally.problems.push({ where: `${shownSource}:${number}`, reason: `no saved hash (${error.message})` });
      }
    }
    return images;
  };
  const stackTraceLimit = Error.stackTraceLimit;
  for await (const lines of linesOf(fd)) {
    // A bad line's error is wanted for its message alone; taking each one's stack would cost more
    // than reading the line. Restored before the next await, so no one else's error goes without.
    Error.stackTraceLimit = 0;
    let images;
    try {
      images = readLines(lines);
    } finally {
      Error.stackTraceLimit = stackTraceLimit;
    }
    if (images.length > 0) yield images;
  }
}

// The source of saved hashes as messages name it.
const sourceShown = (source) => (source === '-' ? 'standard input' : shownName(Buffer.from(source)));

// Why the source could not be read, as a message says it.
const sourceProblem = (source, error) => `${sourceShown(source)}: ${error.code === 'ENOENT' ? 'no such file or directory' : error.message}`;

const openSaved = (source) => ({ fd: source === '-' ? 0 : fs.openSync(source, 'r'), shownSource: sourceShown(source) });

// Reads the saved hashes in `source` ('-' for standard input) line by line. Resolves with { images,
// problems, badLines, overLimit }, where a problem is { where: 'FILE:LINE', reason } for one of the
// first PROBLEMS_NAMED lines that hold no saved hash, and badLines counts them all; an image named
// twice is taken once. With `limit`, reading stops at the first image past that many, with
// overLimit true; with `rotations`, each image keeps the eight hashes its line saved (else its
// `hashes` is null). A file that cannot be opened throws at once.
async function readSavedHashes(source, { limit = Infinity, rotations = false } = {}) {
  const { fd, shownSource } = openSaved(source);
  const tally = { problems: [], badLines: 0 };
  const images = [];
  const seen = new Set();
  let overLimit = false;
  reading: for await (const batch of savedImageBatches(fd, shownSource, tally, rotations)) {
    for (const found of batch) {
      const key = found.name.toString('latin1');
      if (seen.has(key)) continue;
      if (images.length >= limit) {
        overLimit = true;
        break reading;
      }
      seen.add(key);
      images.push(found);
    }
  }
  return { images, ...tally, overLimit };
}

// The saved images of `source` one at a time, however many there are, for a reader that keeps none
// of them; `tally` as for savedImageBatches. A file that cannot be opened throws at once.
function eachSavedImage(source, tally) {
  const { fd, shownSource } = openSaved(source);
  return (async function* each() {
    for await (const batch of savedImageBatches(fd, shownSource, tally)) yield* batch;
  })();
}

// Says what the lines that held no saved hash were: the first ones by name, the rest as a count.
function warnBadLines(session, source, { problems, badLines }) {
  for (const problem of problems) session.warn(`${problem.where}: ${problem.reason}`);
  const unnamed = badLines - problems.length;
  if (unnamed > 0) session.warn(`${sourceShown(source)}: … and ${unnamed} more bad ${unnamed === 1 ? 'line' : 'lines'}`);
}

// What a saved line leaves out (the plain lines give only the hash and the name), taken from the
// file where it still is: its size and age, and from the cache, when it knows the file as it is and
// with the same hash, its format and pixel size.
function fillDetails(images, cache) {
  for (const image of images) {
    if (image.size !== null && image.width > 0) continue;
    const stat = fs.statSync(image.name, { bigint: true, throwIfNoEntry: false });
    if (!stat || !stat.isFile()) continue;
    image.stat = stat;
    if (image.size === null) image.size = Number(stat.size);
    if (image.modified === null) image.modified = Number(stat.mtimeMs);
    const known = cache?.lookup(image.name, stat);
    if (known && known.hash === image.hash && image.width === 0) {
      Object.assign(image, { format: known.format, width: known.width, height: known.height });
    }
  }
}

module.exports = { eachSavedImage, fillDetails, readSavedHashes, sourceProblem, sourceShown, warnBadLines };
