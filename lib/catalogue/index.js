'use strict';

// openCatalogue: a file path is an SQLite catalogue, a postgres:// (or postgresql://) URL one on
// PostgreSQL; the pg packages are loaded only for the latter.

const { Catalogue } = require('./catalogue.js');
const { SCHEMA_VERSION, typeError } = require('./entries.js');

const isPostgres = (location) => /^postgres(ql)?:\/\//i.test(location);

async function openCatalogue(location, options = {}) {
  if (typeof location !== 'string' || location === '') throw typeError('a catalogue location is a file path or a postgres:// URL');
  if (options === null || typeof options !== 'object') throw typeError('openCatalogue options are an object');
  const { create = false, replicas = [] } = options;
  if (typeof create !== 'boolean') throw typeError(`options.create is true or false, not ${typeof create}`);
  if (!Array.isArray(replicas) || !replicas.every((url) => typeof url === 'string' && isPostgres(url))) {
    throw typeError('options.replicas is an array of postgres:// URLs');
  }
  if (isPostgres(location)) {
    const { PostgresStore } = require('./postgres-store.js');
    return new Catalogue(await PostgresStore.open(location, { create, poolSize: options.connections, replicas }));
  }
  if (replicas.length > 0) throw typeError('options.replicas are for a postgres:// catalogue');
  const { SqliteStore } = require('./sqlite-store.js');
  return new Catalogue(new SqliteStore(location, { create }));
}

module.exports = { SCHEMA_VERSION, isPostgres, openCatalogue };
