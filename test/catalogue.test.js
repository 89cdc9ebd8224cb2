'use strict';

// glimmark/catalogue on each store: SQLite in a scratch file, and PostgreSQL 15 on a cluster this
// file starts for itself. The same cases run on both.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const { openCatalogue } = require('../api/catalogue.js');
const { compatTable, scratchDir } = require('./support.js');
const { postgresUnavailable, startCluster, startReplica } = require('./helpers/postgres.js');

// A fixed sequence of 64-bit hashes (xorshift64*), so that a failure can be replayed.
function hashSource(seed) {
  let state = BigInt.asUintN(64, seed);
  return () => {
    state ^= state >> 12n;
    state = BigInt.asUintN(64, state ^ (state << 25n));
    state ^= state >> 27n;
    return BigInt.asUintN(64, state * 0x2545f4914f6cdd1dn);
  };
}

const popcount = (value) => value.toString(2).replace(/0/g, '').length;

// `value` with `count` of its bits flipped, the positions drawn from `next`.
function flipped(value, count, next) {
  const positions = new Set();
  while (positions.size < count) positions.add(Number(next() % 64n));
  let out = value;
  for (const position of positions) out ^= 1n << BigInt(position);
  return out;
}

// The answer of near() by reading every entry.
function bruteForce(entries, query, within, includeFlat = false) {
  return entries
    .map((entry) => ({ key: entry.key, hash: BigInt(entry.hash), distance: popcount(BigInt(entry.hash) ^ query) }))
    .filter((entry) => entry.distance <= within && (includeFlat || entry.hash !== 0n))
    .sort((a, b) => a.distance - b.distance || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0))
    .map((entry) => [entry.key, entry.distance]);
}

const shape = (results) => results.map((entry) => [entry.key, entry.distance]);

// Random hashes, with clusters of near ones planted around a few centres and some flat ones.
function sampleEntries() {
  const next = hashSource(0x9e3779b97f4a7c15n);
  const entries = [];
  const centres = [];
  for (let i = 0; i < 3000; i++) entries.push({ key: `random/${i}`, hash: next().toString() });
  for (let c = 0; c < 8; c++) {
    const centre = next();
    centres.push(centre);
    for (let d = 0; d <= 14; d++) entries.push({ key: `near/${c}/${d}`, hash: flipped(centre, d, next).toString(), planted: d });
  }
  for (let i = 0; i < 5; i++) entries.push({ key: `flat/${i}`, hash: '0' });
  return { entries, centres, next };
}

const backends = [
  {
    name: 'SQLite',
    unavailable: null,
    async setUp() {
      this.dir = scratchDir();
      this.count = 0;
    },
    async tearDown() {
      fs.rmSync(this.dir, { recursive: true, force: true });
    },
    async freshLocation() {
      return path.join(this.dir, `catalogue-${this.count++}.sqlite`);
    },
    async setSchemaVersion(location, version) {
      const { sqliteDriver } = require('../cli/sqlite-driver.js');
      const db = sqliteDriver().open(location, 1000);
      db.prepare("UPDATE glimmark_meta SET value = ? WHERE name = 'schema_version'").run(String(version));
      db.close();
    },
  },
  {
    name: 'PostgreSQL',
    unavailable: postgresUnavailable(),
    async setUp() {
      this.cluster = await startCluster();
      const { Client } = require('pg');
      this.admin = new Client(this.cluster.url);
      await this.admin.connect();
      this.count = 0;
    },
    async tearDown() {
      await this.admin?.end();
      this.cluster?.stop();
    },
    // Each case has a database of its own.
    async freshLocation() {
      const name = `catalogue_${this.count++}`;
      await this.admin.query(`CREATE DATABASE ${name}`);
      return this.cluster.url.replace(/\/postgres$/, `/${name}`);
    },
    async setSchemaVersion(location, version) {
      const { Client } = require('pg');
      const client = new Client(location);
      await client.connect();
      await client.query("UPDATE glimmark_meta SET value = $1 WHERE name = 'schema_version'", [String(version)]);
      await client.end();
    },
  },
];

for (const backend of backends) {
  describe(`catalogue on ${backend.name}`, { skip: backend.unavailable ?? false }, () => {
    before(() => backend.setUp());
    after(() => backend.tearDown());

    test('near() gives exactly what a scan of every entry gives, at every radius and limit', async () => {
      const { entries, centres, next } = sampleEntries();
      const catalogue = await openCatalogue(await backend.freshLocation(), { create: true });
      try {
        assert.equal(await catalogue.add(entries), entries.length);
        assert.equal(await catalogue.size(), entries.length);
        const queries = [...centres, ...centres.map((centre) => flipped(centre, 3, next)), next(), next(), 1n];
        // 0 and 6 probe chunk values; 10 and 16 probe more per chunk; 40 reads every row instead.
        for (const within of [0, 1, 6, 10, 16, 40]) {
          for (const query of queries) {
            const expected = bruteForce(entries, query, within);
            const found = await catalogue.near(query.toString(), { within });
            assert.deepEqual(shape(found), expected, `within ${within} of ${query}`);
          }
        }
        const [centre] = centres;
        const expected = bruteForce(entries, centre, 12);
        assert.ok(expected.length > 5);
        assert.deepEqual(shape(await catalogue.near(centre, { within: 12, limit: 5 })), expected.slice(0, 5));
        // Any hash form: the signed value a BIGINT column holds, 0x hex.
        const signed = BigInt.asIntN(64, centre);
        assert.deepEqual(shape(await catalogue.near(signed, { within: 12 })), expected);
        assert.deepEqual(shape(await catalogue.near(`0x${centre.toString(16).padStart(16, '0')}`, { within: 12 })), expected);
        // Details come back beside the hash and distance.
        const [nearest] = await catalogue.near(centre, { within: 0 });
        assert.deepEqual(nearest, { key: 'near/0/0', hash: centre.toString(), distance: 0, planted: 0 });
      } finally {
        await catalogue.close();
      }
    });

    test('flat hashes are kept apart: returned only with includeFlat, within reach of the query', async () => {
      const { entries } = sampleEntries();
      const catalogue = await openCatalogue(await backend.freshLocation(), { create: true });
      try {
        await catalogue.add(entries);
        // A query of three set bits is 3 bits from every flat hash.
        const query = 0b10101n;
        assert.deepEqual(shape(await catalogue.near(query, { within: 6 })), bruteForce(entries, query, 6));
        const withFlat = await catalogue.near(query, { within: 6, includeFlat: true });
        assert.deepEqual(shape(withFlat), bruteForce(entries, query, 6, true));
        assert.equal(withFlat.filter((entry) => entry.hash === '0').length, 5);
        assert.deepEqual(await catalogue.near(query, { within: 2, includeFlat: true }), []);
        assert.equal((await catalogue.near('0', { within: 0, includeFlat: true })).length, 5);
        // Flat hashes never group.
        const groups = [];
        for await (const group of catalogue.groups({ within: 0 })) groups.push(group);
        assert.deepEqual(groups, []);
      } finally {
        await catalogue.close();
      }
    });

    test('add upserts by key, remove takes keys out, and a reopened catalogue has both', async () => {
      const location = await backend.freshLocation();
      const first = await openCatalogue(location, { create: true });
      try {
        // Queries on a fresh catalogue, before its first load, build its indexes once between them.
        assert.deepEqual(await Promise.all([first.near('1'), first.near('2', { includeFlat: true }), first.size()]), [[], [], 0]);
        await first.add([
          { key: 'a.jpg', hash: '12345', note: 'first' },
          { key: 'b.jpg', hash: '0xffffffffffffffff' },
          { key: 'c.jpg', hash: 77n },
          { key: 'c.jpg', hash: 78n, note: 'the later one of a batch wins' },
        ]);
        // A later load replaces by key, an async iterable as well as an array.
        await first.add((async function* () {
          yield { key: 'a.jpg', hash: '54321', note: 'second', tags: ['x'] };
          yield { key: 'd.jpg', hash: '1' };
        })());
        assert.equal(await first.size(), 4);
        assert.deepEqual(await first.get('a.jpg'), { key: 'a.jpg', hash: '54321', note: 'second', tags: ['x'] });
        assert.deepEqual(await first.get('b.jpg'), { key: 'b.jpg', hash: '18446744073709551615' });
        assert.deepEqual(await first.get('c.jpg'), { key: 'c.jpg', hash: '78', note: 'the later one of a batch wins' });
        assert.deepEqual(shape(await first.near('12345', { within: 0 })), []);
        assert.equal(await first.remove(['d.jpg', 'missing.jpg']), 1);
        assert.equal(await first.remove('b.jpg'), 1);
        assert.equal(await first.get('d.jpg'), undefined);
      } finally {
        await first.close();
      }
      await assert.rejects(first.size(), { code: 'ERR_GLIMMARK_CATALOGUE_CLOSED' });
      const reopened = await openCatalogue(location);
      try {
        assert.equal(await reopened.size(), 2);
        assert.deepEqual(shape(await reopened.near('54321', { within: 0 })), [['a.jpg', 0]]);
        const all = [{ key: 'a.jpg', hash: '54321' }, { key: 'c.jpg', hash: '78' }];
        assert.deepEqual(shape(await reopened.near('0xffffffffffffffff', { within: 64 })), bruteForce(all, (1n << 64n) - 1n, 64));
      } finally {
        await reopened.close();
      }
    });

    test('bad entries, options and locations are refused with coded errors', async () => {
      const catalogue = await openCatalogue(await backend.freshLocation(), { create: true });
      try {
        const cases = [
          [[{ key: '', hash: '1' }], 'ERR_INVALID_ARG_TYPE'],
          [[{ key: 7, hash: '1' }], 'ERR_INVALID_ARG_TYPE'],
          [[{ key: 'x' }], 'ERR_INVALID_ARG_TYPE'],
          [[{ key: 'x', hash: 'abc' }], 'ERR_INVALID_ARG_VALUE'],
          [[{ key: 'x', hash: 1n << 64n }], 'ERR_OUT_OF_RANGE'],
          [[{ key: 'x', hash: '1', distance: 3 }], 'ERR_INVALID_ARG_VALUE'],
          [[null], 'ERR_INVALID_ARG_TYPE'],
          [{ key: 'x', hash: '1' }, 'ERR_INVALID_ARG_TYPE'],
        ];
        for (const [entries, code] of cases) await assert.rejects(catalogue.add(entries), { code }, JSON.stringify(entries, (_, v) => (typeof v === 'bigint' ? `${v}n` : v)));
        assert.equal(await catalogue.size(), 0);
        for (const options of [{ within: 65 }, { within: -1 }, { within: 2.5 }, { limit: 0 }]) {
          await assert.rejects(catalogue.near('1', options), { code: 'ERR_OUT_OF_RANGE' });
        }
      } finally {
        await catalogue.close();
      }
      const missing = await backend.freshLocation();
      await assert.rejects(openCatalogue(missing), { code: 'ERR_GLIMMARK_NO_CATALOGUE' });
      // A catalogue of a newer schema is refused, not misread.
      const newer = await backend.freshLocation();
      await (await openCatalogue(newer, { create: true })).close();
      await backend.setSchemaVersion(newer, 2);
      await assert.rejects(openCatalogue(newer), { code: 'ERR_GLIMMARK_CATALOGUE_VERSION', message: /schema version 2/ });
    });

    test('groups() streams the connected groups of near entries, with distances from the first', async () => {
      const next = hashSource(42n);
      const centre = next();
      const chainEnd = flipped(centre, 5, next);
      const entries = [
        { key: 'g1/a', hash: centre },
        { key: 'g1/b', hash: flipped(centre, 2, next) },
        // Within 5 of g1/a only; g1/d is within 5 of g1/c alone, and still of the group.
        { key: 'g1/c', hash: chainEnd },
        { key: 'g1/d', hash: flipped(chainEnd, 4, next) },
        { key: 'g2/a', hash: next() },
        { key: 'lone', hash: next() },
      ];
      entries.push({ key: 'g2/b', hash: flipped(entries[4].hash, 1, next) });
      const catalogue = await openCatalogue(await backend.freshLocation(), { create: true });
      try {
        await catalogue.add(entries);
        const groups = [];
        for await (const group of catalogue.groups({ within: 5 })) groups.push(group.entries.map((entry) => [entry.key, entry.distance]));
        const d = (a, b) => popcount(BigInt(entries.find((e) => e.key === a).hash) ^ BigInt(entries.find((e) => e.key === b).hash));
        const g1 = ['g1/b', 'g1/c', 'g1/d'].map((key) => [key, d('g1/a', key)]).sort((x, y) => x[1] - y[1] || (x[0] < y[0] ? -1 : 1));
        assert.ok(d('g1/a', 'g1/d') > 5 || d('g1/b', 'g1/d') > 5, 'g1/d joins through g1/c');
        assert.deepEqual(groups, [[['g1/a', 0], ...g1], [['g2/a', 0], ['g2/b', 1]]]);
      } finally {
        await catalogue.close();
      }
    });

    test('addFiles hashes and keys by path; nearFile with rotations finds a turned copy', async () => {
      const table = compatTable();
      const hopper = (tag) => table.find((row) => row.path.includes(`hopper-orientation-${tag}-`)).file;
      const others = table.filter((row) => row.format === 'png' && row.expected !== '0' && !row.path.includes('hopper')).slice(0, 6).map((row) => row.file);
      const turned = hopper(6);
      const catalogue = await openCatalogue(await backend.freshLocation(), { create: true });
      try {
        const missing = path.join(path.dirname(turned), 'no-such-image.jpg');
        const { added, failed } = await catalogue.addFiles([turned, ...others, missing]);
        assert.equal(added, 1 + others.length);
        assert.deepEqual(failed.map((f) => [f.key, f.error.code]), [[missing, 'ENOENT']]);
        const stored = await catalogue.get(turned);
        assert.equal(stored.format, 'jpeg');
        assert.deepEqual([stored.width, stored.height], [128, 128]);

        // The same picture stored upside down (tag 3) is far from the one stored turned (tag 6)...
        const upsideDown = hopper(3);
        const within = 6;
        assert.equal((await catalogue.nearFile(upsideDown, { within })).some((entry) => entry.key === turned), false);
        // ...and one of its orientations is the turned one.
        const found = await catalogue.nearFile(upsideDown, { within, rotations: true });
        assert.equal(found[0].key, turned);
        assert.ok(found[0].distance <= within);
        assert.equal(found.filter((entry) => entry.key === turned).length, 1);
        await assert.rejects(catalogue.nearFile(missing), { code: 'ENOENT' });
      } finally {
        await catalogue.close();
      }
    });
  });
}

test('on PostgreSQL, read replicas answer the queries while writes go to the primary', { skip: postgresUnavailable() ?? false }, async (t) => {
  const primary = await startCluster();
  t.after(() => primary.stop());
  const replica = await startReplica(primary);
  t.after(() => replica.stop());
  const { entries, centres } = sampleEntries();
  const writer = await openCatalogue(primary.url, { create: true });
  await writer.add(entries);
  await writer.close();

  const catalogue = await openCatalogue(primary.url, { replicas: [replica.url] });
  t.after(() => catalogue.close());
  // The replica replays the load a moment later.
  for (let tries = 0; (await catalogue.size()) !== entries.length; tries++) {
    assert.ok(tries < 200, 'the replica never caught up');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  // With the primary gone, the queries are still answered, and writes fail.
  primary.stop();
  for (const centre of centres) assert.deepEqual(shape(await catalogue.near(centre, { within: 10 })), bruteForce(entries, centre, 10));
  assert.equal((await catalogue.get('near/0/0')).planted, 0);
  await assert.rejects(catalogue.add([{ key: 'new', hash: '1' }]));
  await assert.rejects(openCatalogue('photos.sqlite', { replicas: [replica.url] }), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('on PostgreSQL shards, the chunk rows are spread over the servers and queries merge their answers', { skip: postgresUnavailable() ?? false }, async (t) => {
  const servers = await Promise.all([startCluster(), startCluster(), startCluster()]);
  t.after(() => servers.forEach((server) => server.stop()));
  const [home, ...others] = servers.map((server) => server.url);
  const { entries, centres, next } = sampleEntries();
  const [moved, gone] = [entries.find((e) => e.key === 'near/0/0'), entries.find((e) => e.key === 'near/1/0')];
  const catalogue = await openCatalogue(home, { create: true, shards: others });
  try {
    await catalogue.add(entries);
    const queries = [...centres, ...centres.map((centre) => flipped(centre, 3, next)), next()];
    for (const within of [0, 6, 10, 16]) {
      for (const query of queries) assert.deepEqual(shape(await catalogue.near(query, { within })), bruteForce(entries, query, within), `within ${within} of ${query}`);
    }
    // A new hash for a key moves its chunk rows; a removed key leaves none behind.
    await catalogue.add([{ key: moved.key, hash: centres[2].toString() }]);
    assert.equal(await catalogue.remove([gone.key]), 1);
    const now = entries.filter((e) => e !== gone).map((e) => (e === moved ? { key: e.key, hash: centres[2].toString() } : e));
    for (const query of [centres[0], centres[1], centres[2]]) assert.deepEqual(shape(await catalogue.near(query, { within: 10 })), bruteForce(now, query, 10));
    assert.deepEqual(shape(await catalogue.near('0', { within: 0, includeFlat: true })).length, 5);
  } finally {
    await catalogue.close();
  }
  // Every server holds a share of every chunk, and the shares add up to one row per entry that is not flat.
  const { Client } = require('pg');
  const counts = await Promise.all(servers.map(async (server) => {
    const client = new Client(server.url);
    await client.connect();
    const { rows } = await client.query('SELECT (SELECT count(*) FROM glimmark_chunk_0) AS c0, (SELECT count(*) FROM glimmark_chunk_2) AS c2');
    await client.end();
    return [Number(rows[0].c0), Number(rows[0].c2)];
  }));
  const stored = entries.length - 1 - 5;
  for (const [c0, c2] of counts) assert.ok(c0 > stored / 6 && c2 > stored / 6, JSON.stringify(counts));
  assert.equal(counts.reduce((sum, [c0]) => sum + c0, 0), stored);
  assert.equal(counts.reduce((sum, [, c2]) => sum + c2, 0), stored);
  // The servers are known by their place in the list.
  await assert.rejects(openCatalogue(home, { shards: [others[1], others[0]] }), { code: 'ERR_GLIMMARK_CATALOGUE_SHARDS' });
  await assert.rejects(openCatalogue(home, { shards: [others[0]] }), { code: 'ERR_GLIMMARK_CATALOGUE_SHARDS' });
  // A chunk row a write cut short left behind, of a hash its key no longer has, is no answer.
  const { splitHash } = require('../lib/multi-index.js');
  const stale = splitHash(BigInt(gone.hash), [22, 21, 21]);
  for (const server of servers) {
    const client = new Client(server.url);
    await client.connect();
    for (const [i, value] of stale.entries()) {
      await client.query(`INSERT INTO glimmark_chunk_${i} (value, hash, key) VALUES ($1, $2, $3), ($1, $2, $4)`, [value, BigInt.asIntN(64, BigInt(gone.hash)).toString(), gone.key, 'random/1']);
    }
    await client.end();
  }
  const reopened = await openCatalogue(home, { shards: others });
  try {
    assert.equal(await reopened.size(), entries.length - 1);
    assert.deepEqual(shape(await reopened.near(gone.hash, { within: 0 })), []);
  } finally {
    await reopened.close();
  }
});

test('the ES module and the package name give the same functions', async () => {
  const esm = await import('glimmark/catalogue');
  assert.equal(esm.openCatalogue, openCatalogue);
  assert.equal(esm.default.openCatalogue, openCatalogue);
});
