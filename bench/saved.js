'use strict';
// The command on saved hashes, a fresh process each run with its peak resident size:
//
//   node bench/saved.js [--lines N] [--distance D] [--rounds N] [--catalogue]
//
// Writes --lines (1,000,000) saved lines of random hashes, `HASH<TAB>NAME` as `glimmark hash`
// prints them, and then, each round: `similar --from` over all of them (--max-images as many), and
// over ten times as many lines (the file written ten times over, distinct names), where the run
// stops at the same bound. With --catalogue, also `catalogue add --from` of the larger file into
// a new SQLite catalogue, once. Figures are medians over the rounds.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { generator } = require('../test/support');
const { glimmark, median, option } = require('./figures.js');

const lines = option('--lines', 1000000);
const distance = option('--distance', 10);
const rounds = option('--rounds', 3);

// `copies` files' worth of lines, each copy under names of its own, into one file.
function writeSaved(file, copies) {
  const next = generator(7);
  const hashes = Array.from({ length: lines }, () => ((BigInt(next()) << 32n) | BigInt(next())).toString());
  const fd = fs.openSync(file, 'w');
  for (let copy = 0; copy < copies; copy++) {
    for (let start = 0; start < lines; start += 100000) {
      const block = [];
      for (let i = start; i < Math.min(lines, start + 100000); i++) block.push(`${hashes[i]}\tlibrary/${copy}/${i % 1000}/IMG_${i}.jpg\n`);
      fs.writeSync(fd, block.join(''));
    }
  }
  fs.closeSync(fd);
}

function show(label, runs) {
  const seconds = median(runs.map((run) => run.seconds));
  const peak = median(runs.map((run) => run.peakMb));
  console.log(`  ${label.padEnd(50)} median ${seconds.toFixed(2)} s, peak resident ${peak.toFixed(0)} MB (exit status ${runs[0].status})`);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-saved-'));
try {
  const one = path.join(dir, 'saved.txt');
  const ten = path.join(dir, 'saved-10x.txt');
  writeSaved(one, 1);
  writeSaved(ten, 10);
  console.log(`Saved hashes: ${lines} random ones, --max-distance ${distance}, ${rounds} rounds`);
  const all = [];
  const past = [];
  for (let round = 0; round < rounds; round++) {
    all.push(glimmark(['similar', '--no-cache', '--max-distance', String(distance), '--max-images', String(lines), '--from', one]));
    past.push(glimmark(['similar', '--no-cache', '--max-distance', String(distance), '--max-images', String(lines), '--from', ten]));
  }
  show(`similar --from, ${lines} lines`, all);
  show(`similar --from, ${10 * lines} lines (past the bound)`, past);
  if (process.argv.includes('--catalogue')) {
    show(`catalogue add --from, ${10 * lines} lines`, [glimmark(['catalogue', 'add', '--db', path.join(dir, 'catalogue.sqlite'), '--from', ten])]);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
