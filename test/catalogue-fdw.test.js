'use strict';

// The one-database form of the sharded layout, as docs/catalogue.md gives it: on a front server,
// each chunk table is partitioned by hash of the chunk value, and its partitions are postgres_fdw
// foreign tables on two other servers. One SQL query on the front answers what near() answers.

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { chooseRadii, probeValues, splitHash } = require('../lib/multi-index.js');
const { postgresUnavailable, startCluster } = require('./helpers/postgres.js');

const LAYOUT = [22, 21, 21];

const popcount = (value) => value.toString(2).replace(/0/g, '').length;
const signed = (hash) => BigInt.asIntN(64, hash).toString();

// Random hashes (xorshift64*, fixed seed) with a cluster of near ones around each of a few centres.
function sample() {
  let state = 0x2545f4914f6cdd1dn;
  const next = () => {
    state ^= state >> 12n;
    state = BigInt.asUintN(64, state ^ (state << 25n));
    state ^= state >> 27n;
    return BigInt.asUintN(64, state * 0x2545f4914f6cdd1dn);
  };
  const entries = [];
  for (let i = 0; i < 2000; i++) entries.push({ key: `random/${i}`, hash: next() });
  const centres = [];
  for (let c = 0; c < 6; c++) {
    const centre = next();
    centres.push(centre);
    for (let d = 0; d <= 12; d++) {
      let hash = centre;
      const flips = new Set();
      while (flips.size < d) flips.add(Number(next() % 64n));
      for (const bit of flips) hash ^= 1n << BigInt(bit);
      entries.push({ key: `near/${c}/${d}`, hash });
    }
  }
  return { entries, centres };
}

async function connect(url) {
  const { Client } = require('pg');
  const client = new Client(url);
  await client.connect();
  return client;
}

test('chunk tables partitioned by value over postgres_fdw answer a query on the front server alone', { skip: postgresUnavailable() ?? false }, async (t) => {
  const servers = await Promise.all([startCluster(), startCluster(), startCluster()]);
  const clients = [];
  t.after(async () => {
    await Promise.all(clients.map((client) => client.end()));
    servers.forEach((server) => server.stop());
  });
  clients.push(...await Promise.all(servers.map((server) => connect(server.url))));
  const [front, ...shards] = clients;

  for (const shard of shards) {
    for (const i of LAYOUT.keys()) {
      await shard.query(`CREATE TABLE glimmark_chunk_${i} (value integer NOT NULL, hash bigint NOT NULL, key text COLLATE "C" NOT NULL)`);
      await shard.query(`CREATE INDEX glimmark_chunk_${i}_value ON glimmark_chunk_${i} (value) INCLUDE (hash, key)`);
    }
  }
  await front.query('CREATE EXTENSION postgres_fdw');
  for (const [n, server] of servers.slice(1).entries()) {
    await front.query(`CREATE SERVER shard_${n} FOREIGN DATA WRAPPER postgres_fdw
      OPTIONS (host '127.0.0.1', port '${server.port}', dbname 'postgres', async_capable 'true', batch_size '1000')`);
    await front.query(`CREATE USER MAPPING FOR CURRENT_USER SERVER shard_${n} OPTIONS (user 'postgres')`);
  }
  for (const i of LAYOUT.keys()) {
    await front.query(`CREATE TABLE glimmark_chunk_${i} (value integer NOT NULL, hash bigint NOT NULL, key text COLLATE "C" NOT NULL)
      PARTITION BY HASH (value)`);
    for (const n of [0, 1]) {
      await front.query(`CREATE FOREIGN TABLE glimmark_chunk_${i}_${n} PARTITION OF glimmark_chunk_${i}
        FOR VALUES WITH (MODULUS 2, REMAINDER ${n}) SERVER shard_${n} OPTIONS (table_name 'glimmark_chunk_${i}')`);
    }
  }

  // Written through the front: each row goes to the server of its partition.
  const { entries, centres } = sample();
  for (const i of LAYOUT.keys()) {
    await front.query(`INSERT INTO glimmark_chunk_${i} (value, hash, key) SELECT * FROM unnest($1::integer[], $2::bigint[], $3::text[])`,
      [entries.map((entry) => splitHash(entry.hash, LAYOUT)[i]), entries.map((entry) => signed(entry.hash)), entries.map((entry) => entry.key)]);
  }
  for (const shard of shards) {
    const { rows } = await shard.query('SELECT count(*)::integer AS n FROM glimmark_chunk_0');
    assert.ok(rows[0].n > entries.length / 4, `a shard holds ${rows[0].n} of ${entries.length} rows`);
  }

  const near = `SELECT DISTINCT key, hash FROM (
      SELECT key, hash FROM glimmark_chunk_0 WHERE value = ANY($1::integer[])
      UNION ALL SELECT key, hash FROM glimmark_chunk_1 WHERE value = ANY($2::integer[])
      UNION ALL SELECT key, hash FROM glimmark_chunk_2 WHERE value = ANY($3::integer[])) AS candidates
    WHERE bit_count(int8send(hash # $4::bigint)) <= $5`;
  const parameters = (query, within) => {
    const values = splitHash(query, LAYOUT);
    const radii = chooseRadii(within, LAYOUT);
    return [...LAYOUT.map((bits, i) => probeValues(values[i], bits, radii[i])), signed(query), within];
  };
  const queries = [...centres, centres[0] ^ 0b1011n, 0x0123456789abcdefn];
  for (const within of [0, 6, 10]) {
    for (const query of queries) {
      const { rows } = await front.query(near, parameters(query, within));
      const got = rows.map((row) => row.key).sort();
      const expected = entries.filter((entry) => popcount(entry.hash ^ query) <= within).map((entry) => entry.key).sort();
      assert.deepEqual(got, expected, `within ${within} of ${query}`);
    }
  }

  // The value filter runs on the shards, and both are read at once.
  const { rows: plan } = await front.query(`EXPLAIN (VERBOSE) ${near}`, parameters(centres[0], 6));
  const text = plan.map((row) => row['QUERY PLAN']).join('\n');
  assert.match(text, /Async Foreign Scan/, text);
  assert.match(text, /Remote SQL: .*WHERE \(\(value = ANY/, text);
});
