'use strict';

// Hashes files on the worker pool, `jobs` at a time, and hands the results back in the order of `files`
// as soon as each one and all before it are done, so the output is ordered yet starts at once.
// `glimmark` is the loaded add-on; it is passed in so that loading it stays after the pool is sized.
function hashFiles(glimmark, files, { jobs, onResult, onSettled = () => {} }) {
  return new Promise((resolve) => {
    const results = new Array(files.length);
    let nextToStart = 0;
    let nextToReport = 0;
    let running = 0;

    const report = () => {
      while (nextToReport < files.length && results[nextToReport] !== undefined) {
        onResult(results[nextToReport]);
        results[nextToReport] = null;
        nextToReport++;
      }
      if (nextToReport === files.length) resolve();
    };

    const start = () => {
      while (running < jobs && nextToStart < files.length) {
        const index = nextToStart++;
        const file = files[index];
        running++;
        glimmark.imageHash(file, (error, hash) => {
          running--;
          results[index] = error ? { path: file, hash: null } : { path: file, hash };
          onSettled();
          start();
          report();
        });
      }
    };

    start();
    report();
  });
}

module.exports = { hashFiles };
