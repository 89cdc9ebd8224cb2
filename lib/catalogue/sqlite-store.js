'use strict';

// The embedded store: one SQLite file, four 16-bit chunks, an index per chunk that covers the hash
// and the key, so that a probe reads the index alone. SQLite has no array parameter, so each chunk's
// probe values go in as one JSON array read with json_each.

const fs = require('node:fs');

const { sqliteDriver } = require('../../cli/sqlite-driver.js');
const { SCHEMA_VERSION, catalogueError, popcount32 } = require('./entries.js');

const LAYOUT = [16, 16, 16, 16];
const BUSY_TIMEOUT_MS = 10_000;
const SCAN_ROWS = 10_000;

const chunkColumns = (layout) => layout.map((_, i) => `c${i}`);

function schemaSql(layout) {
  const columns = chunkColumns(layout).map((name) => `  ${name} INTEGER,\n`).join('');
  return `CREATE TABLE glimmark_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE glimmark_entries (
  key TEXT PRIMARY KEY,
  hash INTEGER NOT NULL,
${columns}  details TEXT
);`;
}

function indexSql(layout) {
  return chunkColumns(layout).map((name) => `CREATE INDEX IF NOT EXISTS glimmark_entries_${name} ON glimmark_entries (${name}, hash, key);`).join('\n');
}

function openDatabase(file) {
  const driver = sqliteDriver();
  if (driver.off) throw catalogueError(`the catalogue needs SQLite: ${driver.off}`, 'ERR_GLIMMARK_NO_SQLITE');
  return driver.open(file, BUSY_TIMEOUT_MS);
}

class SqliteStore {
  constructor(file, { create = false } = {}) {
    this.location = file;
    const exists = file === ':memory:' || fs.existsSync(file);
    if (!exists && !create) throw catalogueError(`there is no catalogue at '${file}' (open it with { create: true } to make one)`, 'ERR_GLIMMARK_NO_CATALOGUE');
    this.db = openDatabase(file);
    try {
      this.db.exec('PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY');
      this.#openSchema(create);
      this.#prepare();
    } catch (error) {
      this.db.close();
      throw error;
    }
  }

  #meta(name) {
    return this.db.prepare('SELECT value FROM glimmark_meta WHERE name = ?', { pluck: true }).get(name);
  }

  #openSchema(create) {
    const hasMeta = this.db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'glimmark_meta'", { pluck: true }).get();
    if (!hasMeta) {
      const tables = this.db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table'", { pluck: true }).get();
      if (!create || tables > 0) {
        throw catalogueError(`'${this.location}' is not a catalogue${tables > 0 ? ' (it is an SQLite file of other tables)' : ''}`, 'ERR_GLIMMARK_NO_CATALOGUE');
      }
      this.db.immediate(() => {
        this.db.exec(schemaSql(LAYOUT));
        const put = this.db.prepare('INSERT INTO glimmark_meta (name, value) VALUES (?, ?)');
        put.run('schema_version', String(SCHEMA_VERSION));
        put.run('layout', LAYOUT.join(','));
        put.run('indexes', 'pending');
      });
    }
    const version = Number(this.#meta('schema_version'));
    if (!(version >= 1)) throw catalogueError(`'${this.location}' has no readable schema version`, 'ERR_GLIMMARK_NO_CATALOGUE');
    if (version > SCHEMA_VERSION) {
      throw catalogueError(`'${this.location}' is a catalogue of schema version ${version}, newer than this Glimmark reads (${SCHEMA_VERSION}); update Glimmark`, 'ERR_GLIMMARK_CATALOGUE_VERSION');
    }
    this.layout = this.#meta('layout').split(',').map(Number);
    this.indexed = this.#meta('indexes') === 'built';
  }

  #prepare() {
    const columns = chunkColumns(this.layout);
    const db = this.db;
    this.upsertRow = db.prepare(`INSERT INTO glimmark_entries (key, hash, ${columns.join(', ')}, details) VALUES (${['?', '?', ...columns.map(() => '?'), '?'].join(', ')})
      ON CONFLICT (key) DO UPDATE SET hash = excluded.hash, ${columns.map((name) => `${name} = excluded.${name}`).join(', ')}, details = excluded.details`);
    this.removeKeys = db.prepare('DELETE FROM glimmark_entries WHERE key IN (SELECT value FROM json_each(?))');
    this.getRow = db.prepare('SELECT key, hash, details FROM glimmark_entries WHERE key = ?', { bigints: true });
    this.countRows = db.prepare('SELECT count(*) FROM glimmark_entries', { pluck: true });
    this.detailRows = db.prepare('SELECT key, details FROM glimmark_entries WHERE key IN (SELECT value FROM json_each(?))', { raw: true });
    this.flatRows = db.prepare('SELECT key FROM glimmark_entries WHERE c0 IS NULL', { pluck: true });
    this.scanRows = db.prepare('SELECT key, hash FROM glimmark_entries WHERE key > ? ORDER BY key LIMIT ?', { raw: true, bigints: true });
    // The hash as two 32-bit halves, plain numbers, so that the many candidates that are too far
    // cost no bigint; the keys and hashes of those near enough are read after.
    this.candidateRows = db.prepare(columns.map((name) => `SELECT rowid, (hash >> 32) & 4294967295, hash & 4294967295 FROM glimmark_entries WHERE ${name} IN (SELECT value FROM json_each(?))`).join(' UNION ALL '), { raw: true });
    this.rowsById = db.prepare('SELECT key, hash FROM glimmark_entries WHERE rowid IN (SELECT value FROM json_each(?))', { raw: true, bigints: true });
  }

  async upsert(rows) {
    this.db.immediate(() => {
      for (const { key, hash, chunks, details } of rows) {
        this.upsertRow.run(key, BigInt.asIntN(64, hash), ...(chunks ?? this.layout.map(() => null)), details);
      }
    });
  }

  // Builds the chunk indexes that a fresh catalogue leaves for after its first load.
  // Their sort spills to temporary files: held in memory, it grew with the entries (1.2 GB at ten
  // million), where on files it stays within the page cache.
  async finishLoad() {
    if (this.indexed) return;
    this.db.exec('PRAGMA temp_store = FILE');
    try {
      this.db.immediate(() => {
        this.db.exec(indexSql(this.layout));
        this.db.prepare("UPDATE glimmark_meta SET value = 'built' WHERE name = 'indexes'").run();
      });
      this.db.exec('ANALYZE');
    } finally {
      this.db.exec('PRAGMA temp_store = MEMORY');
    }
    this.indexed = true;
  }

  async remove(keys) {
    return this.db.immediate(() => Number(this.removeKeys.run(JSON.stringify(keys)).changes));
  }

  async get(key) {
    const row = this.getRow.get(key);
    return row && { key: row.key, hash: BigInt.asUintN(64, row.hash), details: row.details };
  }

  async size() {
    return Number(this.countRows.get());
  }

  // [key, unsigned hash] of the rows within `within` bits of `query` in one of the chunks' probe values.
  async candidates(probes, query, within) {
    const hi = Number(query >> 32n);
    const lo = Number(query & 0xffffffffn);
    const near = new Set();
    for (const [id, rowHi, rowLo] of this.candidateRows.all(...probes.map((values) => JSON.stringify(values)))) {
      if (popcount32(rowHi ^ hi) + popcount32(rowLo ^ lo) <= within) near.add(id);
    }
    if (near.size === 0) return [];
    const rows = this.rowsById.all(JSON.stringify([...near]));
    for (const row of rows) row[1] = BigInt.asUintN(64, row[1]);
    return rows;
  }

  async flatKeys() {
    return this.flatRows.all();
  }

  async details(keys) {
    return new Map(this.detailRows.all(JSON.stringify(keys)));
  }

  // Every row, in key order, a batch at a time.
  async *scan() {
    let after = '';
    for (;;) {
      const rows = this.scanRows.all(after, SCAN_ROWS);
      if (rows.length === 0) return;
      for (const row of rows) row[1] = BigInt.asUintN(64, row[1]);
      yield rows;
      after = rows[rows.length - 1][0];
    }
  }

  async close() {
    this.db.close();
  }
}

module.exports = { SqliteStore, indexSql, schemaSql };
