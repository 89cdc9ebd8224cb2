'use strict';
// Preloaded with --require by bench/cli.js: the process's peak resident size, on stderr at exit. It
// is read from VmHWM, which a new program starts afresh, rather than from getrusage, whose maximum
// a child keeps from the parent it was forked from.
process.on('exit', () => {
  const fs = require('node:fs');
  const peak = /^VmHWM:\s+(\d+) kB$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
  fs.writeSync(2, `peak resident: ${peak} kB\n`);
});
