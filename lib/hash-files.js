'use strict';

// Hashes files on the worker pool, `jobs` at a time, and hands the results back in the order of `files`
// as soon as each one and all before it are done, so the output is ordered yet starts at once.
// `hash(file, done)` is the add-on's asynchronous hash, which calls `done` with the engine's result
// ({ status, hash, ... }); it is passed in so that loading the add-on stays after the pool is sized.
function hashFiles(hash, files, { jobs, onResult, onSettled = () => {} }) {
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
        hash(file, (result) => {
          running--;
          results[index] = { path: file, ...result };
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
