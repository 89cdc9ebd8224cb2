'use strict';
// One throughput run, started by bench/addon.js with UV_THREADPOOL_SIZE set: hashes COUNT
// large JPEGs, all queued at once, and prints the rate as JSON.

const glimmark = require('..');
const { largeJpegs } = require('./addon-fixtures');

const count = Number(process.argv[2] || 64);
const large = largeJpegs();
const files = Array.from({ length: count }, (_, i) => large[i % large.length]);
// Starts the pool (libuv creates its threads on the first request) and warms the cache.
glimmark.imageHash(files[0], () => {
  const started = process.hrtime.bigint();
  let outstanding = files.length;
  for (const file of files) {
    glimmark.imageHash(file, () => {
      if (--outstanding > 0) return;
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      console.log(JSON.stringify({ imagesPerSecond: files.length / seconds, seconds }));
    });
  }
});
