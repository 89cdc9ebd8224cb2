'use strict';

// openCatalogue: a file path is an SQLite catalogue, a postgres:// (or postgresql://) URL one on
// PostgreSQL; the pg packages are loaded only for the latter.

const { Catalogue } = require('./catalogue.js');
const { SCHEMA_VERSION, typeError } = require('./entries.js');

const isPostgres = (location) => /^postgres(ql)?:\/\//i.test(location);

async function openCatalogue(location, options = {}) {
  if (typeof location !== 'string' || location === '') throw typeError('a catalogue location is a file path or a postgres:// URL');
  if (options === null || typeof options !== 'object') throw typeError('openCatalogue options are an object');
  const { create = false, replicas = [], shards = [] } = options;
  if (typeof create !== 'boolean') throw typeError(`options.create is true or false, not ${typeof create}`);
  for (const [name, urls] of [['replicas', replicas], ['shards', shards]]) {
    if (!Array.isArray(urls) || !urls.every((url) => typeof url === 'string' && isPostgres(url))) {
      throw typeError(`options.${name} is an array of postgres:// URLs`);
    }
    if (urls.length > 0 && !isPostgres(location)) throw typeError(`options.${name} are for a postgres:// catalogue`);
  }
  if (shards.length > 0) {
    if (replicas.length > 0) throw typeError('a sharded catalogue takes no replicas');
    const { ShardedStore } = require('./sharded-store.js');
    return new Catalogue(await ShardedStore.open(location, { create, poolSize: options.connections, shards }));
  }
  if (isPostgres(location)) {
    const { PostgresStore } = require('./postgres-store.js');
    return new Catalogue(await PostgresStore.open(location, { create, poolSize: options.connections, replicas }));
  }
  const { SqliteStore } = require('./sqlite-store.js');
  return new Catalogue(new SqliteStore(location, { create }));
}

module.exports = { SCHEMA_VERSION, isPostgres, openCatalogue };
