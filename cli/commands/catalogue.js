'use strict';

// glimmark catalogue add|near|remove|groups|stats: a catalogue of stored hashes (an SQLite file, or
// PostgreSQL), filled from image files and searched for near-duplicates.

const fs = require('node:fs');

const { count } = require('../groups.js');
const { nameText, shownName } = require('../names.js');

// A key as the catalogue keeps it: the name as given, as text (escaped where it is not UTF-8).
const keyOf = (name) => nameText(name) ?? shownName(name);

// A hashed file as an entry: its hash and picture, and what tells later whether the file is still
// the one hashed (its size, and its modification and change times in nanoseconds, as the hash cache
// keys them), whether the hash is of the picture as shown (--orientation), and what damage the
// decoder overlooked, so that a reader can judge it by its own --fail-on.
function entryOfFile(file, config) {
  const { imageOf } = require('../hash-paths.js');
  const image = imageOf(file, config);
  return {
    key: keyOf(file.name),
    hash: image.hash,
    format: image.format,
    width: image.width,
    height: image.height,
    size: image.size,
    mtimeNs: String(file.stat.mtimeNs),
    ctimeNs: String(file.stat.ctimeNs),
    orientation: image.orientation,
    asShown: config.orientation,
    damage: file.outcome.damage ?? 'none',
  };
}

// The outcome of a file from its entry, when the entry says it is the file as it is now and was
// hashed the way `asShown` asks; else null.
function storedOutcome(entry, stat, asShown) {
  if (!entry || entry.mtimeNs === undefined || entry.ctimeNs === undefined) return null;
  if (entry.size !== Number(stat.size) || entry.mtimeNs !== String(stat.mtimeNs) || entry.ctimeNs !== String(stat.ctimeNs)) return null;
  if (entry.asShown !== asShown) return null;
  const { hash, format = null, width = 0, height = 0, orientation = 1, damage = 'none' } = entry;
  return { status: 'ok', hash, format, width, height, orientation, hashes: null, damage, warning: null };
}

// The entries of the hashes `glimmark hash` saved, read a line at a time and written a batch at a
// time, so that millions of them take no more memory than a few. They carry no file times, so a
// later `similar --db` hashes those files again rather than trust them.
async function addSaved(config, session, catalogue) {
  const { eachSavedImage, sourceProblem, warnBadLines } = require('../saved-hashes.js');
  const tally = { problems: [], badLines: 0 };
  let images;
  try {
    images = eachSavedImage(config.from, tally);
  } catch (error) {
    session.warn(sourceProblem(config.from, error));
    return 1;
  }
  const entries = async function* entries() {
    for await (const image of images) {
      const entry = { key: keyOf(image.name), hash: image.hash };
      for (const detail of ['format', 'width', 'height', 'size', 'orientation']) {
        if (image[detail] !== null && image[detail] !== 0) entry[detail] = image[detail];
      }
      yield entry;
    }
  };
  const written = await catalogue.add(entries());
  warnBadLines(session, config.from, tally);
  session.note(`${count(written)} ${written === 1 ? 'entry' : 'entries'} added or updated; the catalogue has ${count(await catalogue.size())}`);
  return tally.badLines > 0 ? 1 : 0;
}

async function add(config, session, catalogue) {
  session.quiet = config.quiet;
  if (config.from !== null) return addSaved(config, session, catalogue);
  const { hashPaths } = require('../hash-paths.js');
  const cache = session.openCache(config.cacheFile, { wantsHashes: config.orientation });
  const entries = [];
  let failed;
  try {
    failed = await hashPaths(session, config.paths, { jobs: config.jobs, cache, failOn: config.failOn }, (file) => {
      entries.push(entryOfFile(file, config));
    });
  } finally {
    session.closeCache(cache);
  }
  const written = await catalogue.add(entries);
  session.note(`${count(written)} ${written === 1 ? 'entry' : 'entries'} added or updated; the catalogue has ${count(await catalogue.size())}`);
  return failed > 0 ? 1 : 0;
}

// An operand of `near`: a hash text, unless a file has that name.
function queryOf(operand) {
  const text = operand.toString();
  if (/^[0-9]+$/.test(text) && !fs.existsSync(operand)) return { hash: text, shown: text };
  return { file: nameText(operand) ?? operand, shown: shownName(operand) };
}

async function near(config, session, catalogue) {
  const { reasonText } = require('../../lib/errors.js');
  const options = { within: config.maxDistance, limit: config.limit, includeFlat: config.includeFlat };
  let status = 0;
  const several = config.queries.length > 1;
  for (const operand of config.queries) {
    const query = queryOf(operand);
    let found;
    try {
      if (query.hash !== undefined) {
        found = await catalogue.near(query.hash, options);
      } else {
        session.loadEngine(1);
        const input = typeof query.file === 'string' ? query.file : await fs.promises.readFile(query.file);
        found = await catalogue.nearFile(input, { ...options, rotations: config.rotations, failOn: config.failOn });
      }
    } catch (error) {
      if (error.code === 'ERR_INVALID_ARG_VALUE' || error.code === 'ERR_OUT_OF_RANGE') {
        session.warn(`'${query.shown}' is not a hash text (hash texts go up to 18446744073709551615)`);
      } else {
        session.warn(`${query.shown}: ${reasonText(error)}`);
      }
      status = 1;
      continue;
    }
    if (config.json) {
      for (const entry of found) session.stdout.write(`${JSON.stringify({ query: query.shown, ...entry })}\n`);
      continue;
    }
    if (several) session.stdout.write(`==> ${query.shown} <==\n`);
    for (const entry of found) session.stdout.write(`${entry.distance}\t${entry.hash}\t${shownName(Buffer.from(entry.key))}\n`);
  }
  return status;
}

async function remove(config, session, catalogue) {
  session.quiet = config.quiet;
  const keys = config.keys.map(keyOf);
  const removed = await catalogue.remove(keys);
  session.note(`${count(removed)} of ${count(keys.length)} ${keys.length === 1 ? 'key' : 'keys'} removed; the catalogue has ${count(await catalogue.size())}`);
  return 0;
}

async function groups(config, session, catalogue) {
  let first = true;
  for await (const group of catalogue.groups({ within: config.maxDistance })) {
    if (config.json) {
      session.stdout.write(`${JSON.stringify(group)}\n`);
      continue;
    }
    if (!first) session.stdout.write('\n');
    first = false;
    for (const entry of group.entries) session.stdout.write(`${entry.distance}\t${entry.hash}\t${shownName(Buffer.from(entry.key))}\n`);
  }
  return 0;
}

async function stats(config, session, catalogue) {
  const entries = await catalogue.size();
  const flat = (await catalogue.near('0', { within: 0, includeFlat: true })).length;
  const { SCHEMA_VERSION } = require('../../lib/catalogue/entries.js');
  session.stdout.write([
    `Catalogue: ${config.location.replace(/\/\/([^:/@]*):[^@/]*@/, '//$1@')}`,
    `Schema: version ${SCHEMA_VERSION}, chunks of ${catalogue.layout.join(', ')} bits`,
    `Entries: ${count(entries)}, of which ${count(flat)} flat (hash 0)`,
    '',
  ].join('\n'));
  return 0;
}

const ACTIONS = { add, near, remove, groups, stats };

async function catalogue(config, session) {
  const { openCatalogue } = require('../../lib/catalogue/index.js');
  let opened;
  try {
    opened = await openCatalogue(config.location, { create: config.action === 'add' });
  } catch (error) {
    if (!error.code?.startsWith('ERR_GLIMMARK_') && !['ECONNREFUSED', 'ENOTFOUND', '28P01', '3D000'].includes(error.code)) throw error;
    session.warn(error.code === 'ERR_GLIMMARK_NO_CATALOGUE' ? `${error.message.replace(/ \(open it with .*\)$/, '')}; 'glimmark catalogue add' makes one` : error.message);
    return 1;
  }
  try {
    return await ACTIONS[config.action](config, session, opened);
  } finally {
    await opened.close();
  }
}

module.exports = { catalogue, keyOf, storedOutcome };
