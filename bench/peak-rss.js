'use strict';
// Preloaded with --require by bench/cli.js: the process's peak resident size, on stderr at exit.
process.on('exit', () => {
  require('node:fs').writeSync(2, `peak resident: ${process.resourceUsage().maxRSS} kB\n`);
});
