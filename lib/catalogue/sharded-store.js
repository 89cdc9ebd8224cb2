'use strict';

// The PostgreSQL store spread over several servers. The first server (the location) keeps the
// entries, key, hash and details; every server keeps a share of the chunk tables (value, hash,
// key), one per chunk, the rows of a chunk value on the server its bucket is mapped to. A query
// sends each server the probe values of its buckets, every server at once, and merges what comes
// back: no server stands between the client and the others. The bucket map is recorded on the
// first server, so that buckets can later be moved to a server added.
//
// Writes are not one transaction across servers: the entries are written first, then the chunk
// rows, server by server.

const { SCHEMA_VERSION, catalogueError } = require('./entries.js');
const { inTransaction, loadPg, openPool } = require('./postgres-store.js');

const LAYOUT = [22, 21, 21];
const BUCKETS = 256;
const POOL_SIZE = 8;
const SCAN_ROWS = 10_000;

// The bucket of a chunk value: fixed for good, since the rows already placed depend on it.
const bucketOf = (chunk, value) => Math.imul((value ^ Math.imul(chunk + 1, 0x9e3779b9)) >>> 0, 0x85ebca6b) >>> 24;

const unsigned = (text) => BigInt.asUintN(64, BigInt(text));

function homeSchemaSql() {
  return `CREATE TABLE glimmark_meta (name text PRIMARY KEY, value text NOT NULL);
CREATE TABLE glimmark_entries (key text COLLATE "C" PRIMARY KEY, hash bigint NOT NULL, details jsonb);
CREATE INDEX glimmark_entries_flat ON glimmark_entries (key) WHERE hash = 0;`;
}

function shardSchemaSql(layout) {
  return ['CREATE TABLE glimmark_shard (name text PRIMARY KEY, value text NOT NULL);',
    ...layout.map((_, i) => `CREATE TABLE glimmark_chunk_${i} (value integer NOT NULL, hash bigint NOT NULL, key text COLLATE "C" NOT NULL);
CREATE INDEX glimmark_chunk_${i}_value ON glimmark_chunk_${i} (value) INCLUDE (hash, key);`)].join('\n');
}

class ShardedStore {
  batchRows = 50_000;

  static async open(url, { create = false, poolSize = POOL_SIZE, shards }) {
    const { pg } = loadPg();
    const pools = [url, ...shards].map((connectionString) => openPool(pg, connectionString, poolSize));
    const store = new ShardedStore(url, pools);
    try {
      await store.#openSchema(create);
    } catch (error) {
      await store.close();
      throw error;
    }
    return store;
  }

  constructor(url, pools) {
    this.location = url;
    this.pools = pools;
    this.home = pools[0];
    this.layout = LAYOUT;
  }

  async #openSchema(create) {
    const present = async (pool, table) => (await pool.query('SELECT to_regclass($1) IS NOT NULL AS present', [table])).rows[0].present;
    if (!(await present(this.home, 'glimmark_meta'))) {
      if (!create) throw catalogueError('there is no sharded catalogue on the first server (open it with { create: true } to make one)', 'ERR_GLIMMARK_NO_CATALOGUE');
      const id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
      const buckets = Array.from({ length: BUCKETS }, (_, b) => b % this.pools.length);
      await Promise.all(this.pools.map(async (pool, shard) => {
        await pool.query(shardSchemaSql(LAYOUT));
        await pool.query("INSERT INTO glimmark_shard (name, value) VALUES ('catalogue', $1), ('shard', $2)", [id, String(shard)]);
      }));
      await this.home.query(homeSchemaSql());
      await this.home.query("INSERT INTO glimmark_meta (name, value) VALUES ('schema_version', $1), ('layout', $2), ('indexes', 'built'), ('catalogue', $3), ('shards', $4), ('buckets', $5)",
        [String(SCHEMA_VERSION), LAYOUT.join(','), id, String(this.pools.length), JSON.stringify(buckets)]);
    }
    const meta = Object.fromEntries((await this.home.query('SELECT name, value FROM glimmark_meta')).rows.map((row) => [row.name, row.value]));
    if (Number(meta.schema_version) > SCHEMA_VERSION) {
      throw catalogueError(`the catalogue is of schema version ${meta.schema_version}, newer than this Glimmark reads (${SCHEMA_VERSION}); update Glimmark`, 'ERR_GLIMMARK_CATALOGUE_VERSION');
    }
    if (Number(meta.shards) !== this.pools.length) {
      throw catalogueError(`the catalogue is on ${meta.shards} servers, and ${this.pools.length} are given`, 'ERR_GLIMMARK_CATALOGUE_SHARDS');
    }
    // Each server must be the shard its place in the list says, of this catalogue.
    await Promise.all(this.pools.map(async (pool, shard) => {
      const marks = Object.fromEntries((await pool.query('SELECT name, value FROM glimmark_shard')).rows.map((row) => [row.name, row.value]));
      if (marks.catalogue !== meta.catalogue || Number(marks.shard) !== shard) {
        throw catalogueError(`server ${shard + 1} of the list is not shard ${shard + 1} of this catalogue`, 'ERR_GLIMMARK_CATALOGUE_SHARDS');
      }
    }));
    this.layout = meta.layout.split(',').map(Number);
    this.buckets = JSON.parse(meta.buckets);
  }

  #serverOf(chunk, value) {
    return this.buckets[bucketOf(chunk, value)];
  }

  // Takes the chunk rows of `removed` ({ key, chunks }) out and puts those of `added` ({ key, hash,
  // chunks }) in, each on the server of its bucket, one transaction per server.
  async #placeChunks(removed, added) {
    const perServer = this.pools.map(() => ({ removed: this.layout.map(() => ({ values: [], keys: [] })), added: this.layout.map(() => ({ values: [], hashes: [], keys: [] })) }));
    for (const { chunks, key } of removed) {
      chunks.forEach((value, i) => {
        const target = perServer[this.#serverOf(i, value)].removed[i];
        target.values.push(value);
        target.keys.push(key);
      });
    }
    for (const { chunks, hash, key } of added) {
      chunks.forEach((value, i) => {
        const target = perServer[this.#serverOf(i, value)].added[i];
        target.values.push(value);
        target.hashes.push(BigInt.asIntN(64, hash).toString());
        target.keys.push(key);
      });
    }
    await Promise.all(this.pools.map(async (pool, server) => {
      const work = perServer[server];
      if (work.removed.every((part) => part.keys.length === 0) && work.added.every((part) => part.keys.length === 0)) return;
      await inTransaction(pool, async (client) => {
        for (let i = 0; i < this.layout.length; i++) {
          const gone = work.removed[i];
          if (gone.keys.length > 0) {
            await client.query(`DELETE FROM glimmark_chunk_${i} t USING unnest($1::integer[], $2::text[]) AS g(value, key) WHERE t.value = g.value AND t.key = g.key`, [gone.values, gone.keys]);
          }
          const fresh = work.added[i];
          if (fresh.keys.length > 0) {
            await client.query(`INSERT INTO glimmark_chunk_${i} (value, hash, key) SELECT * FROM unnest($1::integer[], $2::bigint[], $3::text[])`, [fresh.values, fresh.hashes, fresh.keys]);
          }
        }
      });
    }));
  }

  async upsert(rows) {
    // In one batch the last entry of a key wins.
    const byKey = new Map();
    for (const row of rows) byKey.set(row.key, row);
    const batch = [...byKey.values()];
    const previous = await inTransaction(this.home, async (client) => {
      const { rows } = await client.query({ text: 'SELECT key, hash FROM glimmark_entries WHERE key = ANY($1::text[]) FOR UPDATE', values: [batch.map((row) => row.key)], rowMode: 'array' });
      await client.query(`INSERT INTO glimmark_entries (key, hash, details) SELECT * FROM unnest($1::text[], $2::bigint[], $3::jsonb[])
        ON CONFLICT (key) DO UPDATE SET hash = excluded.hash, details = excluded.details`,
      [batch.map((row) => row.key), batch.map((row) => BigInt.asIntN(64, row.hash).toString()), batch.map((row) => row.details)]);
      return rows;
    });
    const old = new Map(previous.map(([key, hash]) => [key, unsigned(hash)]));
    const removed = [];
    const added = [];
    for (const row of batch) {
      const before = old.get(row.key);
      if (before === row.hash) continue;
      if (before !== undefined && before !== 0n) removed.push({ key: row.key, chunks: this.#chunksOf(before) });
      if (row.chunks) added.push(row);
    }
    await this.#placeChunks(removed, added);
  }

  #chunksOf(hash) {
    const { splitHash } = require('../multi-index.js');
    return splitHash(hash, this.layout);
  }

  async finishLoad() {}

  async remove(keys) {
    const { rows } = await this.home.query({ text: 'DELETE FROM glimmark_entries WHERE key = ANY($1::text[]) RETURNING key, hash', values: [keys], rowMode: 'array' });
    const removed = rows.map(([key, hash]) => ({ key, hash: unsigned(hash) })).filter((row) => row.hash !== 0n);
    await this.#placeChunks(removed.map((row) => ({ key: row.key, chunks: this.#chunksOf(row.hash) })), []);
    return rows.length;
  }

  async get(key) {
    const { rows } = await this.home.query('SELECT key, hash, details FROM glimmark_entries WHERE key = $1', [key]);
    return rows[0] && { key: rows[0].key, hash: unsigned(rows[0].hash), details: rows[0].details };
  }

  async size() {
    return Number((await this.home.query('SELECT count(*) AS n FROM glimmark_entries')).rows[0].n);
  }

  async candidates(probes, query, within) {
    const count = this.layout.length;
    const perServer = this.pools.map(() => this.layout.map(() => []));
    probes.forEach((values, i) => {
      for (const value of values) perServer[this.#serverOf(i, value)][i].push(value);
    });
    const text = this.layout.map((_, i) => `SELECT key, hash FROM glimmark_chunk_${i} WHERE value = ANY($${i + 1}::integer[]) AND bit_count(int8send(hash # $${count + 1}::bigint)) <= $${count + 2}`).join(' UNION ALL ');
    const signed = BigInt.asIntN(64, query).toString();
    const answers = await Promise.all(this.pools.map((pool, server) => {
      if (perServer[server].every((values) => values.length === 0)) return { rows: [] };
      return pool.query({ name: 'glimmark_shard_candidates', text, values: [...perServer[server], signed, within], rowMode: 'array' });
    }));
    const rows = answers.flatMap((answer) => answer.rows);
    if (rows.length === 0) return rows;
    // A chunk row left by a write cut short between servers names a hash its key no longer has:
    // only what the entries say stands.
    const current = await this.home.query({ text: 'SELECT key, hash FROM glimmark_entries WHERE key = ANY($1::text[])', values: [[...new Set(rows.map((row) => row[0]))]], rowMode: 'array' });
    const hashes = new Map(current.rows);
    return rows.filter((row) => hashes.get(row[0]) === row[1]).map((row) => [row[0], unsigned(row[1])]);
  }

  async flatKeys() {
    const { rows } = await this.home.query({ text: 'SELECT key FROM glimmark_entries WHERE hash = 0', rowMode: 'array' });
    return rows.map((row) => row[0]);
  }

  async details(keys) {
    const { rows } = await this.home.query({ text: 'SELECT key, details FROM glimmark_entries WHERE key = ANY($1::text[])', values: [keys], rowMode: 'array' });
    return new Map(rows);
  }

  async *scan() {
    let after = '';
    for (;;) {
      const { rows } = await this.home.query({ text: 'SELECT key, hash FROM glimmark_entries WHERE key > $1 ORDER BY key LIMIT $2', values: [after, SCAN_ROWS], rowMode: 'array' });
      if (rows.length === 0) return;
      for (const row of rows) row[1] = unsigned(row[1]);
      yield rows;
      after = rows[rows.length - 1][0];
    }
  }

  async close() {
    await Promise.all(this.pools.map((pool) => pool.end()));
  }
}

module.exports = { BUCKETS, ShardedStore, bucketOf };
