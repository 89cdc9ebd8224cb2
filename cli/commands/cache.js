'use strict';

// glimmark cache: where the hash cache is and what it holds (--stats), and dropping what no run can
// find again (--prune).

const { count, formatBytes } = require('../groups.js');

async function cache(config, session) {
  const { openHashCache } = require('../hash-cache.js');
  const { cache: opened, off } = openHashCache(config.cacheFile, session.engineVersion());
  if (off) {
    session.warn(`the hash cache is off: ${off}`);
    return 1;
  }
  try {
    if (config.prune) {
      const { removed, of } = opened.prune();
      session.stdout.write(`Removed ${count(removed)} of ${count(of)} entries (files gone or changed, or made by another engine).\n`);
    }
    if (config.stats || !config.prune) {
      const s = opened.stats();
      session.stdout.write([
        `Cache: ${s.file} (${formatBytes(s.bytes)})`,
        `Engine: ${session.engineVersion()}`,
        `Entries: ${count(s.entries)}: ${count(s.images)} images, ${count(s.notImages)} files with no image format, ${count(s.unreadable)} unreadable images` +
          `${s.otherEngines > 0 ? `, ${count(s.otherEngines)} made by other engines` : ''}`,
        `Content digests: ${count(s.digests)}`,
        '',
      ].join('\n'));
    }
  } finally {
    session.closeCache(opened);
  }
  return 0;
}

module.exports = { cache };
