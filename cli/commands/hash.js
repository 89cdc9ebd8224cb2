'use strict';

// glimmark hash: HASH<TAB>PATH, or a JSON line, for every image file under the paths.

const { jsonImage } = require('../groups.js');
const { hashPaths, imageOf } = require('../hash-paths.js');
const { escapeJsonText } = require('../names.js');

async function hash(config, session) {
  session.quiet = config.quiet;
  const cache = session.openCache(config.cacheFile, { wantsHashes: config.orientation || config.rotations });
  let failed;
  try {
    failed = await hashPaths(session, config.paths, { jobs: config.jobs, cache, failOn: config.failOn }, (file) => {
      const image = imageOf(file, config);
      const line = config.json ? escapeJsonText(JSON.stringify(jsonImage(image, { hashes: config.rotations }))) : `${image.hash}\t${file.shown}`;
      session.stdout.write(`${line}\n`);
    });
  } finally {
    session.closeCache(cache);
  }
  return failed > 0 ? 1 : 0;
}

module.exports = { hash };
