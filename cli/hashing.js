'use strict';

// Hashing the files of a walk: what the cache knows is taken from it, the rest goes through the
// library's batches, and every file gets its outcome in walk order.

const fs = require('node:fs');

const { refusalFor, worstDamage } = require('../lib/api.js');
const { reasonText } = require('../lib/errors.js');

// Every file's outcome: { status: 'ok', hash, format, width, height, orientation, hashes, damage,
// warning } or { status, error }, where status is the engine's ('not-an-image', 'truncated', ...) or
// 'file' for a file that could not be opened or read. `hash` is pHash's, of the picture as stored;
// `hashes` the eight orientations' and `orientation` the file's tag, which cost about nothing more to
// take in the same decode and let a later run ask for the picture as shown, or for rotations, from
// the cache. `damage` is the worst of what the decoder overlooked and `warning` the first thing it
// said of it: the cache keeps the picture with them, and each run's --fail-on judges it.
function outcomeOf(result) {
  if (!result.error) {
    const { hash, format, width, height, orientation, hashes, warnings } = result;
    return { status: 'ok', hash, format, width, height, orientation, hashes, damage: worstDamage(warnings), warning: warnings[0]?.message ?? null };
  }
  const { error } = result;
  return { status: error.reason ?? 'file', error, reason: reasonText(error) };
}

function cachedOutcome(entry, statusText) {
  if (entry.status === 'ok') {
    const { hash, format, width, height, orientation, hashes, damage, warning } = entry;
    return { status: 'ok', hash, format, width, height, orientation, hashes, damage, warning };
  }
  return { status: entry.status, reason: statusText(entry.status) };
}

// The outcome as --fail-on takes it: a picture decoded with damage at that level or above is refused.
function judgedOutcome(outcome, failOn, statusText) {
  const refusal = outcome.status === 'ok' ? refusalFor(outcome.damage, failOn) : null;
  if (!refusal) return outcome;
  return { status: refusal, reason: `${statusText(refusal)}${outcome.warning ? ` (${outcome.warning})` : ''}` };
}

// Sets `file.outcome` (and `file.fromCache`) for each file, and calls onOutcome(file) in walk order.
// `library` is the loaded library API, `statusText` the engine's phrase for a status, `cache` a
// HashCache or null, `failOn` the level of damage refused; `onSettled` is called as each file is
// done, in any order. The memory of the decodes in flight is bounded by the engine (see
// Session.loadEngine): a heavy file waits there while others hold too much.
async function hashFiles(files, { jobs, library, statusText, cache, failOn, onOutcome, onSettled }) {
  const misses = [];
  if (cache) cache.preload(files.map((file) => file.stat));
  for (const file of files) {
    const entry = cache ? cache.lookup(file.name, file.stat) : null;
    if (entry) {
      file.outcome = judgedOutcome(cachedOutcome(entry, statusText), failOn, statusText);
      file.fromCache = true;
    } else {
      misses.push(file);
    }
  }

  // The batch's k-th input is the k-th miss.
  async function* inputs() {
    for (const file of misses) {
      // A name that is not UTF-8 cannot be a string, and the library takes bytes for an image, not
      // for a name: such a file is read here and its bytes hashed.
      if (file.text !== null) {
        yield file.text;
        continue;
      }
      try {
        yield await fs.promises.readFile(file.name);
      } catch (error) {
        file.readError = error;
        yield new Uint8Array(0);
      }
    }
  }

  // Results come as they are done, so that a slow image holds up nothing but its own line; they are
  // put back in walk order here, where waiting ones cost a few small objects.
  const done = new Map(); // index among the misses -> result
  let wanted = -1;
  let deliver = null;
  const batch = library.hashEach(inputs(), {
    // The pool runs `jobs` at once; the rest wait in its queue, so that no thread waits for this
    // loop to give it the next file.
    concurrency: 4 * jobs,
    ordered: false,
    hashes: true,
    failOn: 'none',
    onSettled: (result) => {
      const { index } = result;
      onSettled();
      result.input = null; // bytes read for a name that is not UTF-8 need not wait with the result
      done.set(index, result);
      if (index === wanted && deliver) deliver();
    },
  });
  let failure = null;
  const draining = (async () => {
    for await (const result of batch) void result; // delivered through onSettled
  })().catch((error) => {
    failure = error;
    if (deliver) deliver();
  });
  const resultOf = async (index) => {
    while (!done.has(index)) {
      if (failure) throw failure;
      wanted = index;
      await new Promise((resolve) => {
        deliver = resolve;
      });
    }
    const result = done.get(index);
    done.delete(index);
    return result;
  };

  let missIndex = 0;
  for (const file of files) {
    if (file.fromCache) {
      onSettled();
      onOutcome(file);
      continue;
    }
    const result = await resultOf(missIndex++);
    if (file.readError) {
      file.outcome = { status: 'file', error: file.readError, reason: reasonText(file.readError) };
    } else {
      file.outcome = outcomeOf(result);
    }
    if (cache && file.outcome.status !== 'file') cache.store(file.name, file.stat, file.outcome);
    file.outcome = judgedOutcome(file.outcome, failOn, statusText);
    onOutcome(file);
  }
  await draining;
}

module.exports = { hashFiles };
