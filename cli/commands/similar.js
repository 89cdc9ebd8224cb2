'use strict';

// glimmark similar: the groups of near-duplicates among the images under the paths, or among the
// hashes `glimmark hash` saved; as text, JSON lines or the names to act on, and the HTML report.

const fs = require('node:fs');
const path = require('node:path');

const { hashPaths, imageOf } = require('../hash-paths.js');

const sourceName = (from) => (from === '-' ? 'standard input' : from);

// The saved images of `config.from` with what the cache (opened by `openCache`) knows of them, and
// how many lines held none: { images, failed }; or { status } when they cannot be used.
async function savedImages(config, session, openCache) {
  const { fillDetails, readSavedHashes } = require('../saved-hashes.js');
  let saved;
  try {
    saved = await readSavedHashes(config.from);
  } catch (error) {
    session.warn(`${sourceName(config.from)}: ${error.code === 'ENOENT' ? 'no such file or directory' : error.message}`);
    return { status: 1 };
  }
  for (const problem of saved.problems) session.warn(`${problem.where}: ${problem.reason}`);
  const unnamed = saved.badLines - saved.problems.length;
  if (unnamed > 0) session.warn(`${sourceName(config.from)}: … and ${unnamed} more bad ${unnamed === 1 ? 'line' : 'lines'}`);
  if (config.rotations && saved.images.some((image) => !image.hashes)) {
    session.warn(`${sourceName(config.from)}: --rotations needs the eight hashes of every image; save them with 'glimmark hash --json --rotations'`);
    return { status: 2 };
  }
  fillDetails(saved.images, openCache());
  return { images: saved.images, failed: saved.badLines };
}

async function similar(config, session) {
  session.quiet = config.quiet;
  const images = [];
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
      images.push(...saved.images);
      failed += saved.failed;
    } else {
      openCache();
      failed += await hashPaths(session, config.paths, { jobs: config.jobs, cache, failOn: config.failOn, onFailure: (failure) => unreadable.push(failure) }, (file) => images.push(imageOf(file, config)));
    }
    await printGroups(images, config, session, cache, unreadable);
  } finally {
    session.closeCache(cache);
  }
  return failed > 0 ? 1 : 0;
}

async function printGroups(images, config, session, cache, unreadable) {
  const { describeGroups, extraNames, groupImages, jsonLines, markIdentical } = require('../groups.js');
  const { maxDistance, linkage, rotations } = config;
  const groups = groupImages(images, maxDistance, linkage, rotations);
  markIdentical(groups, cache);
  const flat = images.filter((image) => image.hash === '0');
  const sameFiles = images.filter((image) => image.otherNames.length > 0);
  const shown = { groups, imageCount: images.length - flat.length, flat, sameFiles, maxDistance, linkage, rotations };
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
