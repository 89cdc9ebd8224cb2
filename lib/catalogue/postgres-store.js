'use strict';

// The PostgreSQL store: three chunks of 22, 21 and 21 bits, one btree per chunk that covers the hash
// and the key (INCLUDE), so that a probe is an index-only scan; each chunk's probe values go in as
// one array (= ANY($n)) of a prepared statement, and the server checks the full distance itself.
// Loads go through COPY into a temporary table and one INSERT ... ON CONFLICT per batch, which is
// the upsert; a fresh catalogue builds its chunk indexes, side by side, after its first load.

const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

const { SCHEMA_VERSION, catalogueError } = require('./entries.js');

const LAYOUT = [22, 21, 21];
const SCAN_ROWS = 10_000;
const POOL_SIZE = 8;

const chunkColumns = (layout) => layout.map((_, i) => `c${i}`);

function schemaSql(layout) {
  const columns = chunkColumns(layout).map((name) => `  ${name} integer,\n`).join('');
  return `CREATE TABLE glimmark_meta (name text PRIMARY KEY, value text NOT NULL);
CREATE TABLE glimmark_entries (
  key text COLLATE "C" PRIMARY KEY,
  hash bigint NOT NULL,
${columns}  details jsonb
);`;
}

function indexSql(layout) {
  return chunkColumns(layout).map((name) => `CREATE INDEX IF NOT EXISTS glimmark_entries_${name} ON glimmark_entries (${name}) INCLUDE (hash, key)`);
}

const COPY_ESCAPES = { '\\': '\\\\', '\t': '\\t', '\n': '\\n', '\r': '\\r' };
const copyText = (text) => (text === null ? '\\N' : text.replace(/[\\\t\n\r]/g, (c) => COPY_ESCAPES[c]));

const unsigned = (text) => BigInt.asUintN(64, BigInt(text));

function loadPg() {
  try {
    return { pg: require('pg'), copyFrom: require('pg-copy-streams').from };
  } catch (error) {
    throw catalogueError(`a postgres:// catalogue needs the packages pg and pg-copy-streams (${String(error.message).split('\n')[0]})`, 'ERR_GLIMMARK_NO_POSTGRES');
  }
}

// A pool of at most `max` connections to one server. An idle connection that breaks is dropped
// by the pool; the error is the next query's to report.
function openPool(pg, connectionString, max) {
  const pool = new pg.Pool({ connectionString, max });
  pool.on('error', () => {});
  return pool;
}

// Runs fn(client) in a transaction on a client of `pool`: committed when fn returns, rolled back
// when it throws.
async function inTransaction(pool, fn) {
  const client = await pool.connect();
  try {
    await client.query('BEGIN');
    const result = await fn(client);
    await client.query('COMMIT');
    return result;
  } catch (error) {
    await client.query('ROLLBACK').catch(() => {});
    throw error;
  } finally {
    client.release();
  }
}

class PostgresStore {
  batchRows = 100_000;

  // `replicas`: URLs of read replicas of the server at `url`, which answer the queries in turn
  // while writes go to `url`.
  static async open(url, { create = false, poolSize = POOL_SIZE, replicas = [] } = {}) {
    const { pg, copyFrom } = loadPg();
    const poolOf = (connectionString) => openPool(pg, connectionString, poolSize);
    const store = new PostgresStore(url, poolOf(url), replicas.map(poolOf), copyFrom);
    try {
      await store.#openSchema(create);
    } catch (error) {
      await store.close();
      throw error;
    }
    return store;
  }

  constructor(url, pool, replicaPools, copyFrom) {
    this.location = url;
    this.pool = pool;
    this.replicaPools = replicaPools;
    this.readers = replicaPools.length > 0 ? replicaPools : [pool];
    this.nextReader = 0;
    this.copyFrom = copyFrom;
  }

  // The pool the next read goes to.
  #reader() {
    const pool = this.readers[this.nextReader];
    this.nextReader = (this.nextReader + 1) % this.readers.length;
    return pool;
  }

  async #meta(client) {
    const { rows } = await client.query('SELECT name, value FROM glimmark_meta');
    return Object.fromEntries(rows.map((row) => [row.name, row.value]));
  }

  async #openSchema(create) {
    const meta = await inTransaction(this.pool, async (client) => {
      // Two processes creating the same catalogue at once: the second waits and finds it made.
      await client.query("SELECT pg_advisory_xact_lock(hashtext('glimmark_catalogue'))");
      const { rows } = await client.query("SELECT to_regclass('glimmark_meta') IS NOT NULL AS present");
      if (!rows[0].present) {
        if (!create) throw catalogueError(`there is no catalogue in '${this.#where()}' (open it with { create: true } to make one)`, 'ERR_GLIMMARK_NO_CATALOGUE');
        await client.query(schemaSql(LAYOUT));
        await client.query("INSERT INTO glimmark_meta (name, value) VALUES ('schema_version', $1), ('layout', $2), ('indexes', 'pending')", [String(SCHEMA_VERSION), LAYOUT.join(',')]);
      }
      return this.#meta(client);
    });
    const version = Number(meta.schema_version);
    if (version > SCHEMA_VERSION) {
      throw catalogueError(`the catalogue in '${this.#where()}' is of schema version ${version}, newer than this Glimmark reads (${SCHEMA_VERSION}); update Glimmark`, 'ERR_GLIMMARK_CATALOGUE_VERSION');
    }
    this.layout = meta.layout.split(',').map(Number);
    this.indexed = meta.indexes === 'built';
    this.#prepare();
  }

  // The location without its password, for messages.
  #where() {
    try {
      const url = new URL(this.location);
      url.password = '';
      return url.toString();
    } catch {
      return 'the database';
    }
  }

  #prepare() {
    const columns = chunkColumns(this.layout);
    const count = columns.length;
    this.candidateSql = {
      name: 'glimmark_candidates',
      text: columns.map((name, i) => `SELECT key, hash FROM glimmark_entries WHERE ${name} = ANY($${i + 1}::integer[]) AND bit_count(int8send(hash # $${count + 1}::bigint)) <= $${count + 2}`).join(' UNION ALL '),
      rowMode: 'array',
    };
    this.mergeSql = `INSERT INTO glimmark_entries (key, hash, ${columns.join(', ')}, details)
      SELECT DISTINCT ON (key) key, hash, ${columns.join(', ')}, details FROM glimmark_load ORDER BY key, seq DESC
      ON CONFLICT (key) DO UPDATE SET hash = excluded.hash, ${columns.map((name) => `${name} = excluded.${name}`).join(', ')}, details = excluded.details`;
    this.loadTableSql = `CREATE TEMPORARY TABLE IF NOT EXISTS glimmark_load (seq integer, key text COLLATE "C", hash bigint, ${columns.map((name) => `${name} integer`).join(', ')}, details jsonb) ON COMMIT DELETE ROWS`;
    this.copySql = `COPY glimmark_load (seq, key, hash, ${columns.join(', ')}, details) FROM STDIN`;
  }


  async upsert(rows) {
    const empty = this.layout.map(() => '\\N');
    let text = '';
    rows.forEach(({ key, hash, chunks, details }, seq) => {
      text += `${seq}\t${copyText(key)}\t${BigInt.asIntN(64, hash)}\t${(chunks ?? empty).join('\t')}\t${copyText(details)}\n`;
    });
    await inTransaction(this.pool, async (client) => {
      await client.query(this.loadTableSql);
      await pipeline(Readable.from([text]), client.query(this.copyFrom(this.copySql)));
      await client.query(this.mergeSql);
    });
  }

  // Builds the chunk indexes that a fresh catalogue leaves for after its first load, one
  // connection each, then gives the planner its statistics and the index-only scans their
  // visibility map.
  async finishLoad() {
    if (this.indexed) return;
    // Queries started together on a fresh catalogue wait for one build.
    this.building ??= this.#buildIndexes().finally(() => {
      this.building = null;
    });
    await this.building;
  }

  async #buildIndexes() {
    const { rows } = await this.pool.query("SELECT value FROM glimmark_meta WHERE name = 'indexes'");
    if (rows[0]?.value !== 'built') {
      await Promise.all(indexSql(this.layout).map(async (sql) => {
        const client = await this.pool.connect();
        try {
          await client.query("SET maintenance_work_mem = '256MB'");
          await client.query(sql);
        } finally {
          client.release();
        }
      }));
      await this.pool.query("UPDATE glimmark_meta SET value = 'built' WHERE name = 'indexes'");
      await this.pool.query('VACUUM ANALYZE glimmark_entries');
    }
    this.indexed = true;
  }

  async remove(keys) {
    return inTransaction(this.pool, async (client) => (await client.query('DELETE FROM glimmark_entries WHERE key = ANY($1::text[])', [keys])).rowCount);
  }

  async get(key) {
    const { rows } = await this.#reader().query({ name: 'glimmark_get', text: 'SELECT key, hash, details FROM glimmark_entries WHERE key = $1', values: [key] });
    return rows[0] && { key: rows[0].key, hash: unsigned(rows[0].hash), details: rows[0].details };
  }

  async size() {
    const { rows } = await this.#reader().query('SELECT count(*) AS n FROM glimmark_entries');
    return Number(rows[0].n);
  }

  // [key, unsigned hash] of the rows within `within` bits of `query` in one of the chunks' probe
  // values (a row may come more than once).
  async candidates(probes, query, within) {
    const { rows } = await this.#reader().query({ ...this.candidateSql, values: [...probes, BigInt.asIntN(64, query).toString(), within] });
    for (const row of rows) row[1] = unsigned(row[1]);
    return rows;
  }

  async flatKeys() {
    const { rows } = await this.#reader().query({ name: 'glimmark_flat', text: 'SELECT key FROM glimmark_entries WHERE c0 IS NULL', rowMode: 'array' });
    return rows.map((row) => row[0]);
  }

  async details(keys) {
    const { rows } = await this.#reader().query({ name: 'glimmark_details', text: 'SELECT key, details FROM glimmark_entries WHERE key = ANY($1::text[])', values: [keys], rowMode: 'array' });
    return new Map(rows);
  }

  async *scan() {
    let after = '';
    for (;;) {
      const { rows } = await this.#reader().query({ name: 'glimmark_scan', text: 'SELECT key, hash FROM glimmark_entries WHERE key > $1 ORDER BY key LIMIT $2', values: [after, SCAN_ROWS], rowMode: 'array' });
      if (rows.length === 0) return;
      for (const row of rows) row[1] = unsigned(row[1]);
      yield rows;
      after = rows[rows.length - 1][0];
    }
  }

  async close() {
    await Promise.all([this.pool, ...this.replicaPools].map((pool) => pool.end()));
  }
}

module.exports = { PostgresStore, inTransaction, indexSql, loadPg, openPool, schemaSql };
