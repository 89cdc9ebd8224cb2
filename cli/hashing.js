'use strict';

// Hashing the files of a walk: what the cache knows is taken from it, the rest goes through the
// library's batches, and every file gets its outcome in walk order.

const fs = require('node:fs');

const { reasonText } = require('../lib/errors.js');
const { MemoryShare, decodeMemory } = require('./decode-memory.js');

// Every file's outcome: { status: 'ok', hash, format, width, height, orientation, hashes } or
// { status, error }, where status is the engine's ('not-an-image', 'truncated', ...) or 'file' for a
// file that could not be opened or read. `hash` is pHash's, of the picture as stored; `hashes` the
// eight orientations' and `orientation` the file's tag, which cost about nothing more to take in the
// same decode and let a later run ask for the picture as shown, or for rotations, from the cache.
function outcomeOf(result) {
  if (!result.error) {
    const { hash, format, width, height, orientation, hashes } = result;
    return { status: 'ok', hash, format, width, height, orientation, hashes };
  }
  const { error } = result;
  return { status: error.reason ?? 'file', error, reason: reasonText(error) };
}

function cachedOutcome(entry, statusText) {
  if (entry.status === 'ok') {
    const { hash, format, width, height, orientation, hashes } = entry;
    return { status: 'ok', hash, format, width, height, orientation, hashes };
  }
  return { status: entry.status, reason: statusText(entry.status) };
}

// Sets `file.outcome` (and `file.fromCache`) for each file, and calls onOutcome(file) in walk order.
// `library` is the loaded library API, `statusText` the engine's phrase for a status, `cache` a
// HashCache or null; `onSettled` is called as each file is done, in any order.
async function hashFiles(files, { jobs, library, statusText, cache, onOutcome, onSettled }) {
  const misses = [];
  if (cache) cache.preload(files.map((file) => file.stat));
  for (const file of files) {
    const entry = cache ? cache.lookup(file.name, file.stat) : null;
    if (entry) {
      file.outcome = cachedOutcome(entry, statusText);
      file.digest = entry.digest;
      file.fromCache = true;
    } else {
      misses.push(file);
    }
  }

  // A file that would hold a whole image while others in flight hold too much waits, and the files
  // after it go ahead meanwhile. `started[k]` is the miss that the batch's k-th input is.
  const memory = new MemoryShare();
  const started = [];
  const weights = [];
  async function* inputs() {
    const waiting = [];
    let next = 0;
    while (next < misses.length || waiting.length > 0) {
      let index;
      if (waiting.length > 0 && memory.tryTake(weights[waiting[0]])) {
        index = waiting.shift();
      } else if (next < misses.length) {
        index = next++;
        const file = misses[index];
        weights[index] = decodeMemory(file.name);
        if (!memory.tryTake(weights[index])) {
          waiting.push(index);
          continue;
        }
      } else {
        await memory.released();
        continue;
      }
      started.push(index);
      const file = misses[index];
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
    concurrency: jobs,
    ordered: false,
    hashes: true,
    onSettled: (result) => {
      const index = started[result.index];
      memory.release(weights[index]);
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
    onOutcome(file);
  }
  await draining;
}

module.exports = { hashFiles };
