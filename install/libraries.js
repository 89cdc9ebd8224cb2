'use strict';

// The image libraries the engine is built with, read from libraries.tsv: the one list that the
// build (binding.gyp, CMakeLists.txt), the preflight check, the Debian setup script and the
// table of docs/install.md are made from.
//
//   node install/libraries.js --pkg-config   the pkg-config modules, in the list's order
//   node install/libraries.js --debian       the Debian packages, each once
//   node install/libraries.js --markdown     the table for docs/install.md

const fs = require('node:fs');
const path = require('node:path');

const LIST = path.join(__dirname, 'libraries.tsv');
const TABLE_HEADER = ['pkg-config module', 'Debian package', 'for'];
// The lines of docs/install.md that the table stands between.
const TABLE_BEGIN = '<!-- libraries:begin -->';
const TABLE_END = '<!-- libraries:end -->';

// [{ module, debian, purpose }] in the list's order. Lines that are empty or start with # say
// nothing; any other must have its three columns.
function readLibraries(file = LIST) {
  const libraries = [];
  fs.readFileSync(file, 'utf8').split('\n').forEach((line, index) => {
    if (line.trim() === '' || line.startsWith('#')) return;
    const cells = line.split('\t');
    if (cells.length !== 3 || cells.some((cell) => cell.trim() === '')) {
      throw new Error(`${file}:${index + 1}: expected a pkg-config module, a Debian package and what it is for, separated by tabs`);
    }
    const [module, debian, purpose] = cells.map((cell) => cell.trim());
    libraries.push({ module, debian, purpose });
  });
  return libraries;
}

function markdownTable(libraries = readLibraries()) {
  const row = (cells) => `| ${cells.map((cell) => cell.replace(/\|/g, '\\|')).join(' | ')} |`;
  return [
    row(TABLE_HEADER),
    row(TABLE_HEADER.map(() => '---')),
    ...libraries.map(({ module, debian, purpose }) => row([`\`${module}\``, `\`${debian}\``, purpose])),
  ].join('\n');
}

// The rows of the table between the markers in a Markdown text, each as its cells (trimmed, a
// cell's enclosing backticks taken off), the header row first and the delimiter row left out;
// undefined when the text has no such markers.
function tableInText(text) {
  const lines = text.split('\n');
  const begin = lines.findIndex((line) => line.trim() === TABLE_BEGIN);
  const end = lines.findIndex((line, index) => index > begin && line.trim() === TABLE_END);
  if (begin < 0 || end < 0) return undefined;
  return lines.slice(begin + 1, end)
    .filter((line) => line.trim() !== '')
    .map((line) => line.trim().replace(/^\|/, '').replace(/\|$/, '').split(/(?<!\\)\|/)
      .map((cell) => cell.trim().replace(/\\\|/g, '|').replace(/^`([^`]*)`$/, '$1')))
    .filter((cells) => !cells.every((cell) => /^:?-+:?$/.test(cell)));
}

module.exports = { readLibraries, markdownTable, tableInText, TABLE_HEADER, TABLE_BEGIN, TABLE_END };

if (require.main === module) {
  const libraries = readLibraries();
  const outputs = {
    '--pkg-config': () => libraries.map(({ module }) => module).join(' '),
    '--debian': () => [...new Set(libraries.map(({ debian }) => debian))].join(' '),
    '--markdown': () => markdownTable(libraries),
  };
  const output = outputs[process.argv[2]];
  if (!output || process.argv.length !== 3) {
    console.error(`usage: node install/libraries.js ${Object.keys(outputs).join('|')}`);
    process.exitCode = 2;
  } else {
    console.log(output());
  }
}
