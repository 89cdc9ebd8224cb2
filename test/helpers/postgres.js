'use strict';

// PostgreSQL servers of the tests' own: each a fresh cluster (initdb into a temporary folder), on a
// free port of 127.0.0.1 with its unix socket in the same folder, stopped and removed at the end,
// also when a test fails or the process exits early. initdb refuses to run as root, so as root the
// server runs as the postgres system user, in a folder it owns.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const BIN_DIRS = ['/usr/lib/postgresql/15/bin'];

function binDir() {
  if (process.env.GLIMMARK_PG_BIN) return process.env.GLIMMARK_PG_BIN;
  return BIN_DIRS.find((dir) => fs.existsSync(path.join(dir, 'initdb')) && fs.existsSync(path.join(dir, 'pg_ctl')));
}

const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;

// Where PostgreSQL can be had: null, or why its tests are skipped. Under CI they never are: a
// missing server is a failure there.
function postgresUnavailable() {
  if (process.env.CI === 'true') return null;
  if (!binDir()) return `PostgreSQL 15 is not installed (no initdb in ${BIN_DIRS.join(', ')}; scripts/debian-packages.sh installs it)`;
  if (isRoot && !systemUser()) return 'running as root and there is no postgres system user to run the server as';
  return null;
}

let postgresUser;
function systemUser() {
  if (postgresUser !== undefined) return postgresUser;
  const uid = spawnSync('id', ['-u', 'postgres'], { encoding: 'utf8' });
  const gid = spawnSync('id', ['-g', 'postgres'], { encoding: 'utf8' });
  postgresUser = uid.status === 0 && gid.status === 0 ? { uid: Number(uid.stdout), gid: Number(gid.stdout) } : null;
  return postgresUser;
}

function run(program, args) {
  const dir = binDir();
  if (!dir) throw new Error(`PostgreSQL 15 is not installed (no initdb in ${BIN_DIRS.join(', ')})`);
  const command = isRoot ? ['runuser', ['-u', 'postgres', '--', path.join(dir, program), ...args]] : [path.join(dir, program), args];
  const result = spawnSync(command[0], command[1], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 120_000 });
  if (result.status !== 0) {
    throw new Error(`${program} ${args.join(' ')} failed (${result.error?.message ?? `status ${result.status}`}):\n${result.stdout}${result.stderr}`);
  }
  return result.stdout;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const running = new Set();

function stopNow(cluster) {
  if (!running.delete(cluster)) return;
  try {
    run('pg_ctl', ['stop', '-D', cluster.dataDir, '-m', 'fast', '-w']);
  } finally {
    fs.rmSync(cluster.dir, { recursive: true, force: true });
  }
}

// A cluster left by a test that crashed past its hooks is still stopped as the process ends.
process.on('exit', () => {
  for (const cluster of [...running]) {
    try {
      stopNow(cluster);
    } catch {
      // Nothing more can be done as the process exits.
    }
  }
});

function serverFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-pg-'));
  if (isRoot) {
    const user = systemUser();
    if (!user) throw new Error('running as root and there is no postgres system user to run the server as');
    fs.chownSync(dir, user.uid, user.gid);
  }
  return dir;
}

// Starts a cluster: { url, port, dir, stop() }. `settings` are server settings (name -> value) on
// top of those that make a throwaway cluster fast (no fsync).
function startCluster(settings = {}) {
  return start((dataDir) => run('initdb', ['-D', dataDir, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C', '--no-sync', '--no-instructions']), settings);
}

// Starts a streaming replica of `primary` (a cluster startCluster gave): a base backup of it, in
// standby mode, which replays what the primary writes and answers read-only queries.
function startReplica(primary, settings = {}) {
  return start((dataDir) => run('pg_basebackup', ['-D', dataDir, '-h', '127.0.0.1', '-p', String(primary.port), '-U', 'postgres', '-R', '-X', 'stream', '--no-sync']), settings);
}

async function start(makeData, settings) {
  const dir = serverFolder();
  const dataDir = path.join(dir, 'data');
  const cluster = { dir, dataDir, port: 0, url: '' };
  try {
    makeData(dataDir);
    running.add(cluster);
    const port = await freePort();
    const options = {
      listen_addresses: '127.0.0.1',
      port,
      unix_socket_directories: dir,
      fsync: 'off',
      synchronous_commit: 'off',
      full_page_writes: 'off',
      max_connections: 50,
      ...settings,
    };
    const line = Object.entries(options).map(([name, value]) => `-c ${name}=${value}`).join(' ');
    run('pg_ctl', ['start', '-w', '-t', '60', '-D', dataDir, '-l', path.join(dir, 'server.log'), '-o', line]);
    cluster.port = port;
    cluster.url = `postgres://postgres@127.0.0.1:${port}/postgres`;
  } catch (error) {
    running.delete(cluster);
    spawnSync(isRoot ? 'runuser' : path.join(binDir(), 'pg_ctl'), [...(isRoot ? ['-u', 'postgres', '--', path.join(binDir(), 'pg_ctl')] : []), 'stop', '-D', dataDir, '-m', 'immediate'], { stdio: 'ignore' });
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  cluster.stop = () => stopNow(cluster);
  return cluster;
}

module.exports = { postgresUnavailable, startCluster, startReplica };
