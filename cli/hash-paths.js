'use strict';

// The part `hash` and `similar` share: every file under the paths of the command line listed and
// hashed, what could not be read named on stderr, and a summary of the lot.

const { BY_TAG } = require('../lib/orientations.js');
const { count } = require('./groups.js');

// The reason given for a file of no bytes, which is no image either, but says more by its own word.
const EMPTY = 'empty';

// Lists and hashes the files under `paths` (Buffers), calling onImage(file) in walk order for every
// hashed image; an image decoded with damage at the `failOn` level or above counts as unreadable.
// Returns the number of paths and files that failed, after naming each on stderr (and handing each
// to `onFailure` as { name, shown, reason }, when given).
async function hashPaths(session, paths, { jobs, cache, failOn, onFailure = () => {} }, onImage) {
  const { listFiles } = require('./walk.js');
  const { files, problems, otherNames, walked } = listFiles(paths);
  let failed = 0;
  for (const problem of problems) {
    if (problem.failure) {
      failed++;
      session.warn(`${problem.shown}: ${problem.reason}`);
      onFailure(problem);
    } else {
      session.note(`${problem.shown}: ${problem.reason}`);
    }
  }
  const { library, engine } = session.loadEngine(jobs);
  const { hashFiles } = require('./hashing.js');
  const tally = { images: 0, skipped: 0, failed: 0, fromCache: 0 };
  session.startProgress(files.length);
  try {
    await hashFiles(files, {
      jobs,
      library,
      statusText: engine.statusText,
      cache,
      failOn,
      onSettled: () => session.advanceProgress(),
      onOutcome: (file) => {
        const { outcome } = file;
        if (outcome.status === 'ok') {
          tally.images++;
          if (file.fromCache) tally.fromCache++;
          onImage(file);
        } else if (outcome.status === 'not-an-image' && !file.named) {
          tally.skipped++; // a walk meets licences, sidecars and notes: no image, no news
        } else {
          tally.failed++;
          const reason = outcome.status === 'not-an-image' && file.stat.size === 0n ? EMPTY : outcome.reason;
          session.warn(`${file.shown}: ${reason}`);
          onFailure({ name: file.name, shown: file.shown, reason });
        }
      },
    });
  } finally {
    session.stopProgress();
  }
  failed += tally.failed;
  if (walked || (failed > 0 && files.length + problems.length > 1)) {
    const parts = [`${count(tally.images)} ${tally.images === 1 ? 'image' : 'images'}${tally.fromCache > 0 ? ` (${count(tally.fromCache)} from the cache)` : ''}`];
    if (tally.skipped > 0) parts.push(`${count(tally.skipped)} skipped (no image format)`);
    if (failed > 0) parts.push(`${count(failed)} could not be read`);
    if (otherNames > 0) parts.push(`${count(otherNames)} other ${otherNames === 1 ? 'name' : 'names'} of files counted once`);
    session.note(`${count(files.length)} ${files.length === 1 ? 'file' : 'files'}: ${parts.join(', ')}`);
  }
  return failed;
}

// A hashed file as the groups and the outputs take it: with `orientation` its hash is that of the
// picture as shown.
function imageOf(file, { orientation: asShown = false } = {}) {
  const { hash, format, width, height, orientation = 1, hashes = null } = file.outcome;
  return {
    name: file.name,
    text: file.text,
    shown: file.shown,
    hash: asShown && hashes ? hashes[BY_TAG[orientation]] : hash,
    orientation,
    hashes,
    format,
    width,
    height,
    size: Number(file.stat.size),
    modified: Number(file.stat.mtimeMs),
    otherNames: file.otherNames,
    stat: file.stat,
  };
}

module.exports = { EMPTY, hashPaths, imageOf };
