'use strict';

// The command line read into a plain configuration: the command, its operands (each as the bytes it
// had on the command line) and its settings, checked. Whatever is wrong with a command line is a
// UsageError here, before any file is read or any work is queued.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { defaultCachePath } = require('./hash-cache.js');
const { PREFER_CHOICES } = require('./groups.js');
const { argumentBytes } = require('./names.js');

const COMMANDS = ['hash', 'compare', 'similar', 'cache', 'catalogue'];
const MAX_JOBS = 1024; // libuv's own ceiling for the pool
const DEFAULT_MAX_DISTANCE = 10;
// The saved images one `similar --from` holds: about 650 MB with the search's own arrays. With
// --rotations a quarter as many, as each holds eight hashes more and is looked for eight times.
const DEFAULT_MAX_SAVED_IMAGES = 1000000;
const DEFAULT_MAX_SAVED_ROTATIONS = 250000;

class UsageError extends Error {}

const HELP_OPTION = { help: { type: 'boolean', short: 'h' } };

const COMMON_OPTIONS = {
  'fail-on': { type: 'string' },
  jobs: { type: 'string', short: 'j' },
  cache: { type: 'string' },
  'no-cache': { type: 'boolean' },
  quiet: { type: 'boolean', short: 'q' },
  ...HELP_OPTION,
};

const OPTIONS = {
  hash: {
    ...COMMON_OPTIONS,
    json: { type: 'boolean' },
    orientation: { type: 'boolean' },
    rotations: { type: 'boolean' },
  },
  compare: HELP_OPTION,
  similar: {
    ...COMMON_OPTIONS,
    'max-distance': { type: 'string' },
    linkage: { type: 'string' },
    from: { type: 'string' },
    'max-images': { type: 'string' },
    json: { type: 'boolean' },
    'list-extra': { type: 'boolean' },
    print0: { type: 'boolean' },
    html: { type: 'string' },
    orientation: { type: 'boolean' },
    rotations: { type: 'boolean' },
    prefer: { type: 'string' },
    'prefer-path': { type: 'string', multiple: true },
    db: { type: 'string' },
  },
  cache: {
    stats: { type: 'boolean' },
    prune: { type: 'boolean' },
    cache: { type: 'string' },
    ...HELP_OPTION,
  },
  catalogue: {
    ...COMMON_OPTIONS,
    db: { type: 'string' },
    from: { type: 'string' },
    'max-distance': { type: 'string' },
    limit: { type: 'string' },
    'include-flat': { type: 'boolean' },
    orientation: { type: 'boolean' },
    rotations: { type: 'boolean' },
    json: { type: 'boolean' },
  },
};

// Options and operands, each operand with the bytes it had on the command line.
function parse(command, args, raw) {
  let parsed;
  try {
    parsed = parseArgs({ args, options: OPTIONS[command], allowPositionals: true, strict: true, tokens: true });
  } catch (error) {
    const option = /'(-[^' ]*)/.exec(error.message)?.[1] ?? '';
    if (error.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION') {
      throw new UsageError(`unknown option ${option}; see 'glimmark ${command} --help'`);
    }
    if (error.code === 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE' && /argument missing/.test(error.message)) {
      throw new UsageError(`${/--[a-z-]+/.exec(error.message)?.[0] ?? option} needs a value; see 'glimmark ${command} --help'`);
    }
    if (error.code === 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE') throw new UsageError(`${option} takes no value`);
    throw new UsageError(`${error.message.split('.')[0]}; see 'glimmark ${command} --help'`);
  }
  const operands = parsed.tokens.filter((token) => token.kind === 'positional').map((token) => raw[token.index]);
  return { options: parsed.values, operands };
}

function wholeNumber(text, name, low, high) {
  if (!/^[0-9]+$/.test(text) || Number(text) < low || Number(text) > high) {
    throw new UsageError(`${name} takes a whole number from ${low} to ${high}, not '${text}'`);
  }
  return Number(text);
}

// The threads of the library's pool, which is also how many files are hashed at once.
function poolSize(options, env) {
  if (options.jobs !== undefined) return wholeNumber(options.jobs, '--jobs', 1, MAX_JOBS);
  const fromEnv = Number(env.UV_THREADPOOL_SIZE);
  if (Number.isInteger(fromEnv) && fromEnv >= 1) return Math.min(fromEnv, MAX_JOBS);
  return Math.min(os.availableParallelism(), MAX_JOBS);
}

function needPaths(command, operands) {
  if (operands.length === 0) {
    throw new UsageError(`no PATH given: name the image files or directories, e.g. 'glimmark ${command} photos/'`);
  }
}

const FAIL_ON_LEVELS = ['none', 'truncated', 'error', 'warning'];

// The level of damage refused: --fail-on, 'truncated' by default.
function failOn(options) {
  const level = options['fail-on'] ?? 'truncated';
  if (!FAIL_ON_LEVELS.includes(level)) {
    throw new UsageError(`--fail-on is 'none', 'truncated' (the default), 'error' or 'warning', not '${level}'`);
  }
  return level;
}

// The hash cache's file, absolute; null with --no-cache.
function cacheFile(options, env) {
  if (options['no-cache']) return null;
  return options.cache !== undefined ? path.resolve(options.cache) : defaultCachePath(env);
}

// What hash and similar both take: which hash, what damage is refused, the pool, the cache, quiet.
function hashingSettings(options, env) {
  return {
    orientation: Boolean(options.orientation),
    rotations: Boolean(options.rotations),
    failOn: failOn(options),
    jobs: poolSize(options, env),
    cacheFile: cacheFile(options, env),
    quiet: Boolean(options.quiet),
  };
}

function hashConfig(options, operands, env) {
  if (options.rotations && !options.json) throw new UsageError('--rotations adds the eight hashes to --json lines; give --json too');
  needPaths('hash', operands);
  return {
    command: 'hash',
    paths: operands,
    json: Boolean(options.json),
    ...hashingSettings(options, env),
  };
}

function compareConfig(options, operands) {
  if (operands.length !== 2) {
    throw new UsageError(`compare takes two images or hash texts, not ${operands.length}; e.g. 'glimmark compare a.jpg b.png'`);
  }
  return { command: 'compare', operands };
}

function similarConfig(options, operands, env) {
  if (options.orientation && options.rotations) {
    throw new UsageError('--rotations already takes every orientation, the one shown among them; give one of the two');
  }
  const maxDistance = options['max-distance'] === undefined
    ? DEFAULT_MAX_DISTANCE
    : wholeNumber(options['max-distance'], '--max-distance', 0, 64);
  const linkage = options.linkage ?? 'representative';
  if (linkage !== 'representative' && linkage !== 'single') {
    throw new UsageError(`--linkage is 'representative' (the default) or 'single', not '${linkage}'`);
  }
  if (options.print0 && !options['list-extra']) throw new UsageError('--print0 goes with --list-extra');
  if (options.json && options['list-extra']) throw new UsageError('--json and --list-extra print different things; choose one');
  if (options.html !== undefined && (options.html === '' || !fs.existsSync(path.dirname(path.resolve(options.html))))) {
    throw new UsageError(`--html needs a file in an existing directory, not '${options.html}'`);
  }
  // `similar -` reads saved hashes from standard input, as `--from -` does.
  let from = options.from;
  if (from === undefined && operands.length === 1 && operands[0].toString() === '-') from = '-';
  else if (from !== undefined && operands.length > 0) throw new UsageError('--from reads saved hashes instead of PATHs; give one or the other');
  if (from === undefined) needPaths('similar', operands);
  const prefer = options.prefer ?? 'oldest';
  if (!PREFER_CHOICES.includes(prefer)) {
    throw new UsageError(`--prefer is 'oldest' (the default), 'newest', 'largest' or 'smallest', not '${prefer}'`);
  }
  const preferPaths = options['prefer-path'] ?? [];
  if (preferPaths.includes('')) throw new UsageError("--prefer-path needs a pattern, e.g. --prefer-path 'originals/**'");
  if (options.db !== undefined && from !== undefined) throw new UsageError('--db gives the hashes of files it holds, --from those saved; give one or the other');
  if (options['max-images'] !== undefined && from === undefined) throw new UsageError('--max-images bounds the saved images --from reads; give it with --from');
  if (options.db !== undefined && options.rotations) throw new UsageError('--rotations needs the eight hashes of each image, which a catalogue does not keep; give one of the two');
  return {
    command: 'similar',
    paths: from === undefined ? operands : [],
    from: from ?? null,
    maxImages: options['max-images'] !== undefined ? wholeNumber(options['max-images'], '--max-images', 1, Number.MAX_SAFE_INTEGER) :
      options.rotations ? DEFAULT_MAX_SAVED_ROTATIONS : DEFAULT_MAX_SAVED_IMAGES,
    maxDistance,
    linkage,
    json: Boolean(options.json),
    listExtra: Boolean(options['list-extra']),
    print0: Boolean(options.print0),
    html: options.html ?? null,
    prefer,
    preferPaths,
    db: options.db === undefined ? null : catalogueLocation(options.db),
    ...hashingSettings(options, env),
  };
}

function cacheConfig(options, operands, env) {
  if (operands.length > 0) throw new UsageError(`cache takes no PATH; see 'glimmark cache --help'`);
  return { command: 'cache', stats: Boolean(options.stats), prune: Boolean(options.prune), cacheFile: cacheFile(options, env) };
}

const CATALOGUE_ACTIONS = {
  add: ['fail-on', 'jobs', 'cache', 'no-cache', 'quiet', 'orientation', 'from'],
  near: ['fail-on', 'max-distance', 'limit', 'include-flat', 'rotations', 'json'],
  remove: ['quiet'],
  groups: ['max-distance', 'json'],
  stats: [],
};
const DEFAULT_CATALOGUE = 'glimmark-catalogue.sqlite';

// The catalogue's location as the command names it: a postgres:// URL as it is, a file path
// resolved against the working directory.
function catalogueLocation(db) {
  if (db === undefined) return path.resolve(DEFAULT_CATALOGUE);
  if (db === '') throw new UsageError('--db needs a file path or a postgres:// URL');
  return /^postgres(ql)?:\/\//i.test(db) ? db : path.resolve(db);
}

function catalogueConfig(options, operands, env) {
  const [actionBytes, ...rest] = operands;
  const action = actionBytes?.toString();
  if (!Object.hasOwn(CATALOGUE_ACTIONS, action ?? '')) {
    throw new UsageError(`catalogue takes one of ${Object.keys(CATALOGUE_ACTIONS).join(', ')}${action === undefined ? '' : `, not '${action}'`}; see 'glimmark catalogue --help'`);
  }
  const allowed = new Set([...CATALOGUE_ACTIONS[action], 'db', 'help']);
  for (const name of Object.keys(options)) {
    if (!allowed.has(name)) throw new UsageError(`--${name} does not go with 'catalogue ${action}'; see 'glimmark catalogue --help'`);
  }
  const config = { command: 'catalogue', action, location: catalogueLocation(options.db) };
  if (action === 'add') {
    // `catalogue add -` reads saved hashes from standard input, as `--from -` does.
    let from = options.from ?? null;
    if (from === null && rest.length === 1 && rest[0].toString() === '-') from = '-';
    else if (from !== null && rest.length > 0) throw new UsageError('--from reads saved hashes instead of PATHs; give one or the other');
    else if (from === '') throw new UsageError('--from needs a file, or - for standard input');
    if (from === null) needPaths('catalogue add', rest);
    return { ...config, paths: from === null ? rest : [], from, ...hashingSettings(options, env) };
  }
  if (action === 'near' || action === 'groups') {
    config.maxDistance = options['max-distance'] === undefined ? DEFAULT_MAX_DISTANCE : wholeNumber(options['max-distance'], '--max-distance', 0, 64);
    config.json = Boolean(options.json);
  }
  if (action === 'near') {
    if (rest.length === 0) throw new UsageError("catalogue near takes images or hash texts, e.g. 'glimmark catalogue near photo.jpg'");
    return {
      ...config,
      queries: rest,
      limit: options.limit === undefined ? Infinity : wholeNumber(options.limit, '--limit', 1, Number.MAX_SAFE_INTEGER),
      includeFlat: Boolean(options['include-flat']),
      rotations: Boolean(options.rotations),
      failOn: failOn(options),
    };
  }
  if (action === 'remove') {
    if (rest.length === 0) throw new UsageError("catalogue remove takes the keys to remove, e.g. 'glimmark catalogue remove photos/a.jpg'");
    return { ...config, keys: rest, quiet: Boolean(options.quiet) };
  }
  if (rest.length > 0) throw new UsageError(`catalogue ${action} takes no operand; see 'glimmark catalogue --help'`);
  return config;
}

const CONFIGS = { hash: hashConfig, compare: compareConfig, similar: similarConfig, cache: cacheConfig, catalogue: catalogueConfig };

// The configuration `argv` (the arguments after the program's name) asks for; `raw` is the same
// arguments as the bytes they had (see argumentBytes). One of:
//   { command: 'usage' }              no command: the overview goes to stderr, and the status is 2
//   { command: 'help', topic }        'main' or a command's name
//   { command: 'version' }
//   { command: 'hash', paths, json, orientation, rotations, failOn, jobs, cacheFile, quiet }
//   { command: 'compare', operands }
//   { command: 'similar', paths, from, maxDistance, linkage, json, listExtra, print0, html, prefer,
//     preferPaths, db, orientation, rotations, failOn, jobs, cacheFile, quiet }
//   { command: 'cache', stats, prune, cacheFile }
//   { command: 'catalogue', action, location, ... } with, by action: add: paths and the hashing
//     settings of hash; near: queries, maxDistance, limit, includeFlat, rotations, failOn, json;
//     remove: keys, quiet; groups: maxDistance, json; stats: nothing more
// where paths and operands are Buffers, cacheFile is absolute or null (--no-cache), and from, html
// are null when not given, and so is db (a catalogue's location, as catalogue has it).
function parseCommandLine(argv, env, raw = argumentBytes(argv)) {
  const [command, ...args] = argv;
  if (command === undefined) return { command: 'usage' };
  if (command === '--help' || command === '-h' || command === 'help') {
    return { command: 'help', topic: COMMANDS.includes(args[0]) ? args[0] : 'main' };
  }
  if (command === '--version') return { command: 'version' };
  if (!COMMANDS.includes(command)) {
    throw new UsageError(`unknown command '${command}': the commands are hash, compare, similar, cache and catalogue; see 'glimmark --help'`);
  }
  const { options, operands } = parse(command, args, raw.slice(1));
  if (options.help) return { command: 'help', topic: command };
  return CONFIGS[command](options, operands, env);
}

module.exports = { DEFAULT_CATALOGUE, DEFAULT_MAX_DISTANCE, DEFAULT_MAX_SAVED_IMAGES, DEFAULT_MAX_SAVED_ROTATIONS, MAX_JOBS, UsageError, parseCommandLine };
