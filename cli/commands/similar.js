'use strict';

// glimmark similar: the groups of near-duplicates among the images under the paths, or among the
// hashes `glimmark hash` saved; as text, JSON lines or the names to act on, and the HTML report.

const fs = require('node:fs');
const path = require('node:path');

const { hashPaths, imageOf } = require('../hash-paths.js');

// The saved images of `config.from` with what the cache (opened by `openCache`) knows of them, and
// how many lines held none: { images, failed }; or { status } when they cannot be used.
async function savedImages(config, session, openCache) {
  const { fillDetails, readSavedHashes, sourceProblem, sourceShown, warnBadLines } = require('../saved-hashes.js');
  let saved;
  try {
    saved = await readSavedHashes(config.from, { limit: config.maxImages, rotations: config.rotations });
  } catch (error) {
    session.warn(sourceProblem(config.from, error));
    return { status: 1 };
  }
  warnBadLines(session, config.from, saved);
  if (saved.overLimit) {
    // Every saved image is held while the groups are made; past the bound the search belongs in a
    // catalogue, which keeps its entries on disk and searches them through its indexes.
    const { count } = require('../groups.js');
    session.warn(`${sourceShown(config.from)}: more than ${count(config.maxImages)} saved images, which is as many as one search holds in memory ` +
      `(--max-images N takes more); for more, put them in a catalogue with 'glimmark catalogue add --from FILE' and search it there with 'glimmark catalogue near' or 'groups'`);
    return { status: 1 };
  }
  if (config.rotations && saved.images.some((image) => !image.hashes)) {
    session.warn(`${sourceShown(config.from)}: --rotations needs the eight hashes of every image; save them with 'glimmark hash --json --rotations'`);
    return { status: 2 };
  }
  fillDetails(saved.images, openCache());
  return { images: saved.images, failed: saved.badLines };
}

// The entries of the catalogue at config.db for the files under the paths, by key; null (the
// problem said) when there is no catalogue there. Only these are asked for, a few at a time.
async function catalogueEntries(config, session) {
  const { openCatalogue } = require('../../lib/catalogue/index.js');
  const { keyOf } = require('./catalogue.js');
  let catalogue;
  try {
    catalogue = await openCatalogue(config.db, { create: false });
  } catch (error) {
    if (!error.code?.startsWith('ERR_GLIMMARK_') && !['ECONNREFUSED', 'ENOTFOUND', '28P01', '3D000'].includes(error.code)) throw error;
    session.warn(error.code === 'ERR_GLIMMARK_NO_CATALOGUE' ? `${error.message.replace(/ \(open it with .*\)$/, '')}; 'glimmark catalogue add' makes one` : error.message);
    return null;
  }
  const stored = new Map();
  try {
    // The listing is made again by the hashing itself; this one only names the keys to ask for.
    const keys = require('../walk.js').listFiles(config.paths).files.map((file) => keyOf(file.name));
    for (let i = 0; i < keys.length; i += 64) {
      const found = await Promise.all(keys.slice(i, i + 64).map((key) => catalogue.get(key)));
      for (const entry of found) if (entry) stored.set(entry.key, entry);
    }
  } finally {
    await catalogue.close();
  }
  return stored;
}

// The hash cache as hashing asks it, with the catalogue's entries in front: a file the catalogue
// holds as it is now is not read, the others go to the cache (or are hashed).
function withCatalogue(cache, stored, config) {
  const { keyOf, storedOutcome } = require('./catalogue.js');
  let taken = 0;
  return {
    taken: () => taken,
    cache: {
      preload: (stats) => cache?.preload(stats),
      lookup(name, stat) {
        const outcome = storedOutcome(stored.get(keyOf(name)), stat, config.orientation);
        if (outcome === null) return cache ? cache.lookup(name, stat) : null;
        taken++;
        return outcome;
      },
      store: (name, stat, outcome) => cache?.store(name, stat, outcome),
    },
  };
}

async function similar(config, session) {
  session.quiet = config.quiet;
  let images = [];
  let failed = 0;
  let cache = null;
  const unreadable = [];
  const openCache = () => {
    cache = session.openCache(config.cacheFile, { wantsHashes: config.orientation || config.rotations });
    return cache;
  };
  try {
    if (config.from !== null) {
      const saved = await savedImages(config, session, openCache);
      if (saved.status !== undefined) return saved.status;
      images = saved.images;
      failed += saved.failed;
    } else {
      openCache();
      let source = cache;
      let fromCatalogue = null;
      if (config.db !== null) {
        const stored = await catalogueEntries(config, session);
        if (stored === null) return 1;
        fromCatalogue = withCatalogue(cache, stored, config);
        source = fromCatalogue.cache;
      }
      failed += await hashPaths(session, config.paths, { jobs: config.jobs, cache: source, failOn: config.failOn, onFailure: (failure) => unreadable.push(failure) }, (file) => images.push(imageOf(file, config)));
      if (fromCatalogue) session.note(`${fromCatalogue.taken()} of the hashes taken from the catalogue`);
    }
    await printGroups(images, config, session, cache, unreadable);
  } finally {
    session.closeCache(cache);
  }
  return failed > 0 ? 1 : 0;
}

async function printGroups(images, config, session, cache, unreadable) {
  const { describeGroups, extraNames, groupImages, joinSameFiles, jsonLines, keepOrder, markIdentical, nameImage, showNames } = require('../groups.js');
  const { maxDistance, linkage, rotations } = config;
  // Saved lines were written in no walk of these roots: their names are ordered by length alone.
  const roots = config.from === null ? config.paths : [];
  for (const image of images) nameImage(image, roots);
  const grouped = groupImages(images, maxDistance, linkage, rotations, keepOrder(config));
  const { groups, named, joined: joinedImages } = joinSameFiles(grouped, roots);
  markIdentical(groups, cache);
  const flat = images.filter((image) => image.hash === '0');
  // A file joined in a group is listed with all its names, once.
  const joined = new Set(named.flatMap((image) => [image.name, ...image.otherNames].map((name) => name.toString('latin1'))));
  const sameFiles = [...images.filter((image) => image.otherNames.length > 0 && !joined.has(image.name.toString('latin1'))), ...named];
  for (const image of [...groups.flatMap((group) => group.images), ...flat, ...sameFiles]) showNames(image);
  const shown = { groups, imageCount: images.length - flat.length - joinedImages, flat, sameFiles, maxDistance, linkage, rotations };
  const text = describeGroups(shown);
  if (config.listExtra) session.stdout.write(extraNames(groups, config.print0));
  else if (config.json) session.stdout.write(require('../names.js').escapeJsonText(jsonLines(shown)));
  else session.stdout.write(text);
  if (config.html !== null) await writeHtml({ groups, flat, sameFiles, unreadable }, text.trimEnd().split('\n').pop(), config, session);
}

// The report of --html, with a thumbnail of every image it shows.
async function writeHtml(shown, summary, config, session) {
  const { THUMBNAIL_QUALITY, THUMBNAIL_SIDE, reportImages, writeReport } = require('../report.js');
  const { engine } = session.loadEngine(config.jobs);
  session.startProgress(reportImages(shown).length, 'thumbnails');
  // The engine bounds the memory of the decodes in flight, thumbnails' included (see loadEngine).
  const makeThumbnail = async (image) => {
    let input = image.text;
    if (input === null) input = await fs.promises.readFile(image.name).catch(() => null);
    if (input === null) return null;
    return engine.thumbnail(input, { side: THUMBNAIL_SIDE, quality: THUMBNAIL_QUALITY });
  };
  try {
    const { folder } = await writeReport({
      reportPath: config.html,
      ...shown,
      roots: config.from === null ? config.paths : null,
      summary,
      linkage: config.linkage,
      maxDistance: config.maxDistance,
      jobs: config.jobs,
      makeThumbnail,
      onThumbnail: () => session.advanceProgress(),
    });
    session.stopProgress();
    session.note(`wrote ${config.html} (thumbnails in ${path.relative(process.cwd(), folder) || folder})`);
  } finally {
    session.stopProgress();
  }
}

module.exports = { similar };
