'use strict';
// glimmark/catalogue at scale, on SQLite and on a PostgreSQL 15 cluster of its own:
//
//   node bench/catalogue.js [--hashes N] [--queries N] [--clients N] [--seconds S]
//                           [--backends sqlite,postgres,shards]
//
// Loads N random hashes (1,000,000 unless set; 10,000,000 on request) into a fresh catalogue, with
// a few planted near each query, and prints the load time (the index builds included), the file
// or index size, p50/p99 of near() at 6 and 10 bits from one client, and queries per second from
// `--clients` clients at once (worker threads, each with its own connection, for SQLite; one
// connection each for PostgreSQL). Every answer of the single-client runs is checked against a
// scan of all N hashes: the recall printed is found / expected over all of them. `shards` (not run
// unless named) is a catalogue spread over three local PostgreSQL servers.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const { openCatalogue } = require('../api/catalogue.js');
const { generator } = require('../test/support');
const { median, option } = require('./figures.js');

const RADII = [6, 10];

function percentile(values, share) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))];
}

function popcount32(x) {
  x -= (x >>> 1) & 0x55555555;
  x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
  return (((x + (x >>> 4)) & 0x0f0f0f0f) * 0x01010101) >>> 24;
}

const hashOf = (hi, lo) => (BigInt(hi) << 32n) | BigInt(lo);

// N random hashes as halves, then for each query a centre taken from them and planted copies of
// it 1 to 10 bits away, written over other random rows.
function dataSet(count, queryCount) {
  const next = generator(20261221);
  const hi = new Uint32Array(count);
  const lo = new Uint32Array(count);
  for (let i = 0; i < count; i++) {
    hi[i] = next();
    lo[i] = next();
  }
  const queries = [];
  for (let q = 0; q < queryCount; q++) {
    const centre = next() % count;
    for (let k = 1; k <= 5; k++) {
      const at = next() % count;
      hi[at] = hi[centre];
      lo[at] = lo[centre];
      const flips = 1 + (next() % 10);
      for (let f = 0; f < flips; f++) {
        const bit = next() % 64;
        if (bit < 32) lo[at] ^= 1 << bit;
        else hi[at] ^= 1 << (bit - 32);
      }
    }
    // The query itself is two bits off the centre, so it is not a stored hash.
    queries.push({ hi: (hi[centre] ^ 1) >>> 0, lo: (lo[centre] ^ (1 << 20)) >>> 0 });
  }
  return { hi, lo, queries };
}

function bruteForce({ hi, lo }, query, within) {
  const keys = [];
  for (let i = 0; i < hi.length; i++) {
    if (popcount32(hi[i] ^ query.hi) + popcount32(lo[i] ^ query.lo) <= within && (hi[i] | lo[i]) !== 0) keys.push(`img/${i}`);
  }
  return keys;
}

async function* entries({ hi, lo }) {
  for (let i = 0; i < hi.length; i++) yield { key: `img/${i}`, hash: hashOf(hi[i], lo[i]) };
}

// One client's run: every query at `within`, `rounds` times; resolves to the latencies in ms.
async function timeQueries(catalogue, queries, within, rounds) {
  const times = [];
  for (let r = 0; r < rounds; r++) {
    for (const query of queries) {
      const started = performance.now();
      await catalogue.near(hashOf(query.hi, query.lo), { within });
      times.push(performance.now() - started);
    }
  }
  return times;
}

// Queries per second from `clients` clients at once for `seconds`.
async function throughput(backend, location, openOptions, queries, within, clients, seconds) {
  if (backend !== 'sqlite') {
    const catalogue = await openCatalogue(location, { ...openOptions, connections: clients });
    try {
      await catalogue.near('1', { within }); // every connection prepares on its first query
      let done = 0;
      const until = performance.now() + seconds * 1000;
      const started = performance.now();
      await Promise.all(Array.from({ length: clients }, async (_, c) => {
        for (let i = c; performance.now() < until; i += clients) {
          const query = queries[i % queries.length];
          await catalogue.near(hashOf(query.hi, query.lo), { within });
          done++;
        }
      }));
      return done / ((performance.now() - started) / 1000);
    } finally {
      await catalogue.close();
    }
  }
  const workers = Array.from({ length: clients }, (_, c) => new Promise((resolve, reject) => {
    const worker = new Worker(__filename, { workerData: { location, queries: queries.slice(c).concat(queries.slice(0, c)), within, seconds } });
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  const started = performance.now();
  const counts = await Promise.all(workers);
  return counts.reduce((a, b) => a + b, 0) / ((performance.now() - started) / 1000);
}

async function workerRun() {
  const { location, queries, within, seconds } = workerData;
  const catalogue = await openCatalogue(location);
  await catalogue.near('1', { within });
  let done = 0;
  const until = performance.now() + seconds * 1000;
  for (let i = 0; performance.now() < until; i++) {
    const query = queries[i % queries.length];
    await catalogue.near(hashOf(query.hi, query.lo), { within });
    done++;
  }
  await catalogue.close();
  parentPort.postMessage(done);
}

async function sizeOf(backend, location, clusters) {
  if (backend === 'sqlite') return fs.statSync(location).size;
  const { Client } = require('pg');
  let bytes = 0;
  for (const cluster of clusters) {
    const client = new Client(cluster.url);
    await client.connect();
    const { rows } = await client.query("SELECT coalesce(sum(pg_total_relation_size(oid)), 0) AS bytes FROM pg_class WHERE relname IN ('glimmark_entries', 'glimmark_chunk_0', 'glimmark_chunk_1', 'glimmark_chunk_2')");
    await client.end();
    bytes += Number(rows[0].bytes);
  }
  return bytes;
}

const SERVER_SETTINGS = { max_wal_size: '8GB', checkpoint_timeout: '30min', work_mem: '64MB' };

async function benchOne(backend, data, options) {
  let location;
  let clusters = [];
  let dir = null;
  let openOptions = {};
  if (backend === 'postgres') {
    const { startCluster } = require('../test/helpers/postgres.js');
    clusters = [await startCluster({ shared_buffers: '2GB', ...SERVER_SETTINGS })];
    location = clusters[0].url;
  } else if (backend === 'shards') {
    // Three servers on this one machine, the same memory in all as the one server has.
    const { startCluster } = require('../test/helpers/postgres.js');
    clusters = await Promise.all([0, 1, 2].map(() => startCluster({ shared_buffers: '700MB', ...SERVER_SETTINGS })));
    location = clusters[0].url;
    openOptions = { shards: clusters.slice(1).map((cluster) => cluster.url) };
  } else {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-bench-'));
    location = path.join(dir, 'catalogue.sqlite');
  }
  try {
    const catalogue = await openCatalogue(location, { ...openOptions, create: true });
    const loadStarted = performance.now();
    await catalogue.add(entries(data));
    const loadSeconds = (performance.now() - loadStarted) / 1000;
    const bytes = await sizeOf(backend, location, clusters);
    console.log(`${backend}: ${data.hi.length.toLocaleString('en')} hashes loaded in ${loadSeconds.toFixed(1)} s (indexes built), ${(bytes / 2 ** 20).toFixed(0)} MiB`);
    for (const within of RADII) {
      let expected = 0;
      let found = 0;
      for (const query of data.queries) {
        const want = bruteForce(data, query, within);
        const got = new Set((await catalogue.near(hashOf(query.hi, query.lo), { within })).map((entry) => entry.key));
        expected += want.length;
        found += want.filter((key) => got.has(key)).length;
        if (got.size !== want.length) throw new Error(`${backend}: within ${within}, ${got.size} found where a scan finds ${want.length}`);
      }
      const times = await timeQueries(catalogue, data.queries, within, options.rounds);
      const qps = await throughput(backend, location, openOptions, data.queries, within, options.clients, options.seconds);
      console.log(`  within ${String(within).padStart(2)}: p50 ${median(times).toFixed(2)} ms, p99 ${percentile(times, 0.99).toFixed(2)} ms over ${times.length} queries; ` +
        `${qps.toFixed(0)} queries/s at ${options.clients} clients; recall ${found}/${expected}`);
    }
    await catalogue.close();
  } finally {
    for (const cluster of clusters) cluster.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const count = option('--hashes', 1_000_000);
  const queryCount = option('--queries', 200);
  const at = process.argv.indexOf('--backends');
  const backends = at > 0 ? process.argv[at + 1].split(',') : ['sqlite', 'postgres'];
  const options = { clients: option('--clients', 8), seconds: option('--seconds', 5), rounds: option('--rounds', 3) };
  const data = dataSet(count, queryCount);
  console.log(`glimmark/catalogue: ${count.toLocaleString('en')} random hashes, ${queryCount} queries (each with 5 planted 1 to 10 bits from its centre), ${os.availableParallelism()} processors, load ${os.loadavg()[0].toFixed(1)}`);
  for (const backend of backends) await benchOne(backend, data, options);
}

if (isMainThread) {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
} else {
  workerRun();
}
