'use strict';

// The SQLite the hash cache runs on: Node's own node:sqlite where this Node has it (22.5 and later,
// without a flag from 22.13), else better-sqlite3 where it is installed (an optional peer, for
// Node 20). Both are wrapped in the few calls the cache makes, with the same results: rows as
// arrays or objects, integers as bigints where asked, blobs as Buffers.

// Node 22 warns once that node:sqlite is experimental; the command's users did not choose it, so
// that one warning is dropped while the module loads, and every other warning goes through.
function requireNodeSqlite() {
  const emitWarning = process.emitWarning;
  process.emitWarning = function (warning, ...rest) {
    const type = typeof rest[0] === 'string' ? rest[0] : rest[0]?.type;
    if (type === 'ExperimentalWarning' && /^SQLite is an experimental feature/.test(String(warning?.message ?? warning))) return;
    return emitWarning.call(this, warning, ...rest);
  };
  try {
    return require('node:sqlite');
  } finally {
    process.emitWarning = emitWarning;
  }
}

const asBuffer = (value) => (value instanceof Uint8Array && !Buffer.isBuffer(value) ? Buffer.from(value.buffer, value.byteOffset, value.byteLength) : value);

function withBuffers(row) {
  if (Array.isArray(row)) {
    for (let i = 0; i < row.length; i++) row[i] = asBuffer(row[i]);
  } else {
    for (const key of Object.keys(row)) row[key] = asBuffer(row[key]);
  }
  return row;
}

class NodeSqliteDatabase {
  constructor(sqlite, file, timeoutMs) {
    this.db = new sqlite.DatabaseSync(file);
    this.db.exec(`PRAGMA busy_timeout = ${timeoutMs}`);
  }

  // `raw`: rows as arrays in column order; `bigints`: every integer as a bigint; `pluck`: the
  // first column of the row alone.
  prepare(sql, { raw = false, bigints = false, pluck = false } = {}) {
    const statement = this.db.prepare(sql);
    if (bigints) statement.setReadBigInts(true);
    // Before 22.16 node:sqlite gives objects only; their values are in column order all the same.
    const arrays = raw || pluck;
    const native = arrays && typeof statement.setReturnArrays === 'function';
    if (native) statement.setReturnArrays(true);
    const shape = (row) => {
      if (row === undefined) return row;
      const out = arrays && !native ? Object.values(row) : row;
      return pluck ? asBuffer(out[0]) : withBuffers(out);
    };
    return {
      run: (...values) => statement.run(...values),
      get: (...values) => shape(statement.get(...values)),
      all: (...values) => statement.all(...values).map(shape),
    };
  }

  exec(sql) {
    this.db.exec(sql);
  }

  pragma(text, { simple = false } = {}) {
    const statement = this.prepare(`PRAGMA ${text}`, { pluck: simple });
    return simple ? statement.get() : statement.all();
  }

  // Runs `fn` in a transaction that takes the write lock from the start.
  immediate(fn) {
    this.db.exec('BEGIN IMMEDIATE');
    try {
      const result = fn();
      this.db.exec('COMMIT');
      return result;
    } catch (error) {
      try {
        this.db.exec('ROLLBACK');
      } catch {
        // SQLite has already rolled it back (a failed COMMIT under a busy lock, say).
      }
      throw error;
    }
  }

  close() {
    this.db.close();
  }
}

class BetterSqliteDatabase {
  constructor(Database, file, timeoutMs) {
    this.db = new Database(file, { timeout: timeoutMs });
  }

  prepare(sql, { raw = false, bigints = false, pluck = false } = {}) {
    const statement = this.db.prepare(sql);
    if (bigints) statement.safeIntegers(true);
    if (raw) statement.raw(true);
    if (pluck) statement.pluck(true);
    return statement;
  }

  exec(sql) {
    this.db.exec(sql);
  }

  pragma(text, options) {
    return this.db.pragma(text, options);
  }

  immediate(fn) {
    return this.db.transaction(fn).immediate();
  }

  close() {
    this.db.close();
  }
}

const firstLine = (error) => String(error?.message || error).split('\n')[0];

// better-sqlite3's message when its build is missing ends its first line with "Tried:" and lists
// paths after it: the first line alone would stop mid-sentence.
const inBrief = (error) => firstLine(error).replace(/[.\s]*\bTried:\s*$|:\s*$/, '');

const cannotLoad = (tried, betterSqliteError) => `neither ${tried} nor better-sqlite3 (${inBrief(betterSqliteError)}) can be loaded; ` +
  "Node.js 22 and later have node:sqlite, and on Node.js 20 'npm install better-sqlite3' beside glimmark gives the cache";

let chosen;

// The driver, picked on first use: { name, open(file, timeoutMs) } or { off } with what was tried.
function sqliteDriver() {
  if (chosen) return chosen;
  let nodeSqliteError;
  try {
    const sqlite = requireNodeSqlite();
    chosen = { name: 'node:sqlite', open: (file, timeoutMs) => new NodeSqliteDatabase(sqlite, file, timeoutMs) };
    return chosen;
  } catch (error) {
    nodeSqliteError = error;
  }
  // better-sqlite3 loads its native part on first use, so a missing build shows only at open().
  const tried = `node:sqlite (${firstLine(nodeSqliteError)})`;
  try {
    const Database = require('better-sqlite3');
    chosen = { name: 'better-sqlite3', tried, open: (file, timeoutMs) => new BetterSqliteDatabase(Database, file, timeoutMs) };
  } catch (error) {
    chosen = { off: cannotLoad(tried, error) };
  }
  return chosen;
}

module.exports = { cannotLoad, firstLine, sqliteDriver };
