'use strict';

// What the engine made of each file, kept in one SQLite database so that a second run reads no image
// it has read before. A file is known by its device and inode, and an entry counts only while the
// file's size, modification time and change time (both in nanoseconds) are those it was made from,
// and only for the engine that made it: a file reached by another name is still found, a changed one
// never is. The modification time alone is not enough: `touch -r`, `cp -p` and `rsync -t` put it
// back after a rewrite, while the change time moves on with every write and cannot be set back. It
// also moves on with a rename, a chmod or a new hard link, so such a file is read once more.
//
// It runs on node:sqlite where Node has it, else on better-sqlite3 (see sqlite-driver.js); the file
// is the same under either. Without both the command runs as before and says once that the cache
// is off, and why.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { ORIENTATIONS } = require('../lib/orientations.js');
const { fromSigned, toSigned } = require('../lib/hash-forms.js');
// The driver loads only when a cache is opened: the command line is read (defaultCachePath) on
// every run, the cache used on fewer.
const sqlite = () => require('./sqlite-driver.js');

function packHashes(hashes) {
  if (!hashes) return null;
  const packed = Buffer.alloc(8 * ORIENTATIONS.length);
  ORIENTATIONS.forEach((name, i) => packed.writeBigUInt64BE(BigInt(hashes[name]), 8 * i));
  return packed;
}

function unpackHashes(packed) {
  if (!packed || packed.length !== 8 * ORIENTATIONS.length) return null;
  return Object.fromEntries(ORIENTATIONS.map((name, i) => [name, packed.readBigUInt64BE(8 * i).toString()]));
}

// The layout below; an older one is dropped, since everything in it can be made again. A newer one
// is another version's, and left alone.
const SCHEMA_VERSION = 4;
// Concurrent runs take turns to write; one waits this long for the other's transaction.
const BUSY_TIMEOUT_MS = 10000;
// Entries are written in transactions of this many, so that a long run keeps what it did if stopped.
const WRITE_BATCH = 512;
// A walk of this many files on a device reads that device's entries in one query, unless the cache
// holds more than so many times as many there.
const PRELOAD_FROM = 256;
const PRELOAD_RATIO = 4;

const SCHEMA = `
CREATE TABLE files (
  device   INTEGER NOT NULL,
  inode    INTEGER NOT NULL,
  size     INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  engine   TEXT NOT NULL,
  status   TEXT NOT NULL,   -- 'ok' or the reason the engine gave for an image it cannot read
  hash     INTEGER,         -- the signed 64-bit form of the hash, when status is 'ok'
  orientation INTEGER,      -- the file's orientation tag, 1 to 8
  hashes   BLOB,            -- the eight orientations' hashes, 8 bytes each, big-endian, in ORIENTATIONS order
  format   TEXT,
  width    INTEGER,
  height   INTEGER,
  damage   TEXT,            -- what the decoder overlooked, when status is 'ok': 'warning', 'error' or 'truncated'
  warning  TEXT,            -- and the first thing it said of it
  digest   BLOB,            -- SHA-256 of the bytes, once a comparison needed it; never taken as proof of sameness
  name     BLOB NOT NULL,   -- the name it was last seen by, for pruning
  PRIMARY KEY (device, inode)
) WITHOUT ROWID;
`;

// The statuses worth keeping: what the bytes hold. Whether a file can be opened is asked anew.
const KEPT_STATUSES = new Set(['ok', 'not-an-image', 'truncated', 'corrupt', 'too-large', 'over-budget', 'unsupported']);

function defaultCachePath(env) {
  const base = env.XDG_CACHE_HOME && path.isAbsolute(env.XDG_CACHE_HOME) ? env.XDG_CACHE_HOME : path.join(os.homedir(), '.cache');
  return path.join(base, 'glimmark', 'hashes.sqlite');
}

const signed = (value) => BigInt.asIntN(64, value);

// Where each column of `HashCache.columns` is in a row.
const ROW = { inode: 0, size: 1, mtime: 2, ctime: 3, status: 4, hash: 5, orientation: 6, hashes: 7, format: 8, width: 9, height: 10, damage: 11, warning: 12, name: 13 };

class HashCache {
  // `wantsHashes`: whether lookups give the eight orientations' hashes, which only some commands
  // use; reading them into a walk's worth of buffers costs as much as the rest of an entry.
  constructor(db, file, engine, { wantsHashes = true } = {}) {
    this.db = db;
    this.file = file;
    this.engine = engine;
    this.pending = [];
    this.hits = 0;
    // Rows come as arrays (see ROW), which both drivers make faster than objects, and only the
    // engine's own: another engine's entry is a miss.
    this.columns = `inode, size, mtime_ns, ctime_ns, status, hash, orientation, ${wantsHashes ? 'hashes' : 'NULL'}, format, width, height, damage, warning, name`;
    this.select = db.prepare(`SELECT ${this.columns} FROM files WHERE device = ? AND inode = ? AND engine = ?`, { raw: true, bigints: true });
    this.upsert = db.prepare(`INSERT INTO files (device, inode, size, mtime_ns, ctime_ns, engine, status, hash, orientation, hashes, format, width, height, damage, warning, digest, name)
      VALUES (@device, @inode, @size, @mtime, @ctime, @engine, @status, @hash, @orientation, @hashes, @format, @width, @height, @damage, @warning, NULL, @name)
      ON CONFLICT (device, inode) DO UPDATE SET size = excluded.size, mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns, engine = excluded.engine,
        status = excluded.status, hash = excluded.hash, orientation = excluded.orientation, hashes = excluded.hashes,
        format = excluded.format, width = excluded.width, height = excluded.height,
        damage = excluded.damage, warning = excluded.warning, digest = NULL, name = excluded.name`);
    const sameFile = 'device = @device AND inode = @inode AND size = @size AND mtime_ns = @mtime AND ctime_ns = @ctime';
    this.rename = db.prepare(`UPDATE files SET name = @name WHERE ${sameFile}`);
    this.saveDigest = db.prepare(`UPDATE files SET digest = @digest WHERE ${sameFile}`);
  }

  static key(stat) {
    return { device: signed(stat.dev), inode: signed(stat.ino), size: stat.size, mtime: stat.mtimeNs, ctime: stat.ctimeNs };
  }

  // Reads ahead the entries of the devices of `stats` in one query each, when that is no more than
  // a few times the entries asked for: one query for a walk instead of one per file.
  preload(stats) {
    const perDevice = new Map();
    for (const stat of stats) perDevice.set(stat.dev, (perDevice.get(stat.dev) ?? 0) + 1);
    const countOn = this.db.prepare('SELECT count(*) FROM files WHERE device = ?', { pluck: true });
    const rowsOn = this.db.prepare(`SELECT ${this.columns} FROM files WHERE device = ? AND engine = ?`, { raw: true, bigints: true });
    this.ahead = new Map();
    for (const [dev, wanted] of perDevice) {
      const device = signed(dev);
      if (wanted < PRELOAD_FROM || countOn.get(device) > PRELOAD_RATIO * wanted) continue;
      const rows = new Map();
      for (const row of rowsOn.all(device, this.engine)) rows.set(row[ROW.inode], row);
      this.ahead.set(device, rows);
    }
  }

  // What the engine made of the file `stat` (a bigint fs.Stats) describes, or null: { status, hash,
  // orientation, hashes, format, width, height, damage, warning }. A digest kept here is not given
  // out: whether two files hold the same bytes is decided from what a run reads itself.
  lookup(name, stat) {
    const key = HashCache.key(stat);
    const rows = this.ahead?.get(key.device);
    const row = rows ? rows.get(key.inode) : this.select.get(key.device, key.inode, this.engine);
    if (!row || row[ROW.size] !== key.size || row[ROW.mtime] !== key.mtime || row[ROW.ctime] !== key.ctime) return null;
    this.hits++;
    if (!row[ROW.name].equals(name)) this.queue(this.rename, { ...key, name });
    const hash = row[ROW.hash];
    const orientation = row[ROW.orientation];
    const width = row[ROW.width];
    const height = row[ROW.height];
    return {
      status: row[ROW.status],
      hash: hash === null ? null : fromSigned(hash),
      orientation: orientation === null ? 1 : Number(orientation),
      hashes: unpackHashes(row[ROW.hashes]),
      format: row[ROW.format],
      width: width === null ? 0 : Number(width),
      height: height === null ? 0 : Number(height),
      damage: row[ROW.damage] ?? 'none',
      warning: row[ROW.warning],
    };
  }

  // Keeps what the engine made of a file; results about access (a file that could not be opened)
  // are not kept.
  store(name, stat, { status, hash, orientation, hashes, format, width, height, damage = 'none', warning = null }) {
    if (!KEPT_STATUSES.has(status)) return;
    this.queue(this.upsert, {
      ...HashCache.key(stat),
      engine: this.engine,
      status,
      hash: status === 'ok' ? toSigned(hash) : null,
      orientation: status === 'ok' ? orientation ?? 1 : null,
      hashes: status === 'ok' ? packHashes(hashes) : null,
      format: format ?? null,
      width: width ?? null,
      height: height ?? null,
      damage: status === 'ok' && damage !== 'none' ? damage : null,
      warning: status === 'ok' && damage !== 'none' ? warning : null,
      name,
    });
  }

  storeDigest(stat, digest) {
    this.queue(this.saveDigest, { ...HashCache.key(stat), digest });
  }

  queue(statement, values) {
    this.pending.push([statement, values]);
    if (this.pending.length >= WRITE_BATCH) this.flush();
  }

  // Writes what is queued. A cache another run keeps busy for longer than the timeout loses these
  // entries, not the run.
  flush() {
    if (this.pending.length === 0) return null;
    const writes = this.pending;
    this.pending = [];
    try {
      this.db.immediate(() => {
        for (const [statement, values] of writes) statement.run(values);
      });
      return null;
    } catch (error) {
      return error;
    }
  }

  close() {
    const error = this.flush();
    this.db.close();
    return error;
  }

  stats() {
    const count = (where, ...values) => this.db.prepare(`SELECT count(*) AS n FROM files WHERE ${where}`).get(...values).n;
    let bytes = 0;
    for (const suffix of ['', '-wal']) bytes += fs.statSync(this.file + suffix, { throwIfNoEntry: false })?.size ?? 0;
    return {
      file: this.file,
      bytes,
      entries: count('1'),
      images: count("engine = ? AND status = 'ok'", this.engine),
      notImages: count("engine = ? AND status = 'not-an-image'", this.engine),
      unreadable: count("engine = ? AND status NOT IN ('ok', 'not-an-image')", this.engine),
      digests: count('digest IS NOT NULL'),
      otherEngines: count('engine != ?', this.engine),
    };
  }

  // Drops the entries no run can find again: those of another engine, and those whose file is gone
  // from the name it was last seen by, or has changed since.
  prune() {
    const rows = this.db.prepare('SELECT device, inode, size, mtime_ns, ctime_ns, engine, name FROM files', { bigints: true }).all();
    const drop = this.db.prepare('DELETE FROM files WHERE device = ? AND inode = ?');
    const gone = rows.filter((row) => {
      if (row.engine !== this.engine) return true;
      const stat = fs.statSync(row.name, { bigint: true, throwIfNoEntry: false });
      return !stat || signed(stat.dev) !== row.device || signed(stat.ino) !== row.inode || stat.size !== row.size ||
        stat.mtimeNs !== row.mtime_ns || stat.ctimeNs !== row.ctime_ns;
    });
    this.db.immediate(() => gone.forEach((row) => drop.run(row.device, row.inode)));
    if (gone.length > 0) {
      this.db.pragma('wal_checkpoint(TRUNCATE)');
      this.db.exec('VACUUM');
    }
    return { removed: gone.length, of: rows.length };
  }
}

function newerLayout(db, file) {
  const version = db.pragma('user_version', { simple: true });
  db.close();
  return {
    off: `${file} is of a newer version of glimmark (layout ${version}; this one knows up to ${SCHEMA_VERSION}) and is left as it is; ` +
      'run with --no-cache, or keep this version\'s cache in another file with --cache FILE',
  };
}

// Opens the cache in `file` for `engine`, making it and its directory if need be. Returns { cache }
// or, when it cannot be used, { off } with the reason.
function openHashCache(file, engine, { wantsHashes = true } = {}) {
  const driver = sqlite().sqliteDriver();
  if (driver.off) return { off: driver.off };
  let db;
  try {
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    db = driver.open(file, BUSY_TIMEOUT_MS);
    // Asked before anything is written: a newer version's cache is no one's to rebuild but its own.
    if (db.pragma('user_version', { simple: true }) > SCHEMA_VERSION) return newerLayout(db, file);
    // Readers never wait for the writer, and the one writer appends to the log instead of
    // rewriting pages that a reader may be reading.
    db.pragma('journal_mode = WAL');
    db.pragma('synchronous = NORMAL');
    if (db.pragma('user_version', { simple: true }) !== SCHEMA_VERSION) {
      db.immediate(() => {
        if (db.pragma('user_version', { simple: true }) >= SCHEMA_VERSION) return; // another run made it meanwhile
        db.exec('DROP TABLE IF EXISTS files');
        db.exec(SCHEMA);
        db.pragma(`user_version = ${SCHEMA_VERSION}`);
      });
      if (db.pragma('user_version', { simple: true }) > SCHEMA_VERSION) return newerLayout(db, file);
    }
    return { cache: new HashCache(db, file, engine, { wantsHashes }) };
  } catch (error) {
    if (db) db.close();
    // The native part of better-sqlite3 is loaded on first use, so a missing build shows here.
    const missingBuild = driver.name === 'better-sqlite3' && /better_sqlite3\.node|bindings/.test(error.message);
    return { off: missingBuild ? sqlite().cannotLoad(driver.tried, error) : `${file}: ${sqlite().firstLine(error)}` };
  }
}

module.exports = { defaultCachePath, openHashCache };
