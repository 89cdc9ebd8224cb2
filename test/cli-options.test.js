'use strict';

// The command line into a configuration: every command's settings, their defaults, and the usage
// errors, without running anything.

const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');

const { MAX_JOBS, UsageError, parseCommandLine } = require('../cli/options.js');
const { scratchDir } = require('./support');

const ENV = { UV_THREADPOOL_SIZE: '3', XDG_CACHE_HOME: '/cache-home' };
const DEFAULT_CACHE = '/cache-home/glimmark/hashes.sqlite';
const names = (...list) => list.map((name) => Buffer.from(name));

const HASH = { command: 'hash', json: false, orientation: false, rotations: false, failOn: 'truncated', jobs: 3, cacheFile: DEFAULT_CACHE, quiet: false };
const SIMILAR = {
  command: 'similar', from: null, maxImages: 1000000, maxDistance: 10, linkage: 'representative', json: false, listExtra: false, print0: false,
  html: null, prefer: 'oldest', preferPaths: [], db: null, orientation: false, rotations: false, failOn: 'truncated', jobs: 3, cacheFile: DEFAULT_CACHE,
  quiet: false,
};

test('each command line gives its configuration, with the defaults filled in', () => {
  const html = path.join(scratchDir(), 'report.html');
  const cases = [
    [[], { command: 'usage' }],
    [['--help'], { command: 'help', topic: 'main' }],
    [['-h', 'ignored'], { command: 'help', topic: 'main' }],
    [['help', 'similar'], { command: 'help', topic: 'similar' }],
    [['help', 'nonsense'], { command: 'help', topic: 'main' }],
    [['help', 'constructor'], { command: 'help', topic: 'main' }], // no inherited name is a topic
    [['similar', '--help', 'photos'], { command: 'help', topic: 'similar' }],
    [['cache', '-h'], { command: 'help', topic: 'cache' }],
    [['--version'], { command: 'version' }],
    [['hash', 'a.jpg', 'photos/'], { ...HASH, paths: names('a.jpg', 'photos/') }],
    [['hash', '--json', '--rotations', '-qj2', '--cache', 'c.sqlite', 'x'],
      { ...HASH, paths: names('x'), json: true, rotations: true, quiet: true, jobs: 2, cacheFile: path.resolve('c.sqlite') }],
    [['hash', '--orientation', '--no-cache', '--jobs=1024', '--fail-on', 'none', '--', '-q.jpg', '--json'],
      { ...HASH, paths: names('-q.jpg', '--json'), orientation: true, failOn: 'none', jobs: 1024, cacheFile: null }],
    [['compare', '123', 'b.png'], { command: 'compare', operands: names('123', 'b.png') }],
    [['similar', 'photos'], { ...SIMILAR, paths: names('photos') }],
    [['similar', '-'], { ...SIMILAR, paths: [], from: '-' }],
    [['similar', '-', 'x'], { ...SIMILAR, paths: names('-', 'x') }], // '-' is standard input only alone
    [['similar', '--from', 'saved.jsonl', '--max-distance', '0', '--linkage', 'single', '--list-extra', '--print0', '--rotations'],
      { ...SIMILAR, paths: [], from: 'saved.jsonl', maxImages: 250000, maxDistance: 0, linkage: 'single', listExtra: true, print0: true, rotations: true }],
    [['similar', '--from', 'saved.jsonl', '--rotations', '--max-images', '2000000'], { ...SIMILAR, paths: [], from: 'saved.jsonl', maxImages: 2000000, rotations: true }],
    [['similar', '--json', '--orientation', '--max-distance', '64', '--html', html, '-q', 'a', 'b'],
      { ...SIMILAR, paths: names('a', 'b'), json: true, orientation: true, maxDistance: 64, html, quiet: true }],
    [['similar', '--fail-on=warning', 'a'], { ...SIMILAR, paths: names('a'), failOn: 'warning' }],
    [['similar', '--prefer', 'smallest', '--prefer-path', 'originals/**', '--prefer-path=*.tif', 'a'],
      { ...SIMILAR, paths: names('a'), prefer: 'smallest', preferPaths: ['originals/**', '*.tif'] }],
    [['similar', '--db', 'photos.sqlite', 'a'], { ...SIMILAR, paths: names('a'), db: path.resolve('photos.sqlite') }],
    [['cache'], { command: 'cache', stats: false, prune: false, cacheFile: DEFAULT_CACHE }],
    [['cache', '--prune', '--stats', '--cache', 'elsewhere.sqlite'], { command: 'cache', stats: true, prune: true, cacheFile: path.resolve('elsewhere.sqlite') }],
  ];
  for (const [argv, expected] of cases) assert.deepEqual(parseCommandLine(argv, { ...ENV }), expected, argv.join(' '));
});

test('operands keep the bytes they had on the command line, matched by position', () => {
  // Node gives a name that is not UTF-8 with U+FFFD in it; the bytes come apart, one per argument.
  const argv = ['similar', '-q', 'caf\ufffd.jpg', '--json', 'b\ufffd.png'];
  const raw = [...names('similar', '-q'), Buffer.from('caf\xe9.jpg', 'latin1'), ...names('--json'), Buffer.from('b\xff.png', 'latin1')];
  assert.deepEqual(parseCommandLine(argv, ENV, raw).paths, [raw[2], raw[4]]);
});

test('the pool size: --jobs, else UV_THREADPOOL_SIZE when it is a whole number, else the processors, at most 1024', () => {
  const processors = Math.min(os.availableParallelism(), MAX_JOBS);
  const cases = [
    [['-j', '7'], { UV_THREADPOOL_SIZE: '2' }, 7],
    [[], { UV_THREADPOOL_SIZE: '2' }, 2],
    [[], { UV_THREADPOOL_SIZE: '5000' }, MAX_JOBS],
    [[], { UV_THREADPOOL_SIZE: '0' }, processors],
    [[], { UV_THREADPOOL_SIZE: 'many' }, processors],
    [[], { UV_THREADPOOL_SIZE: '2.5' }, processors],
    [[], { UV_THREADPOOL_SIZE: '' }, processors],
    [[], {}, processors],
  ];
  for (const [options, env, jobs] of cases) {
    assert.equal(parseCommandLine(['hash', ...options, 'x'], env).jobs, jobs, `${options.join(' ')} ${JSON.stringify(env)}`);
    assert.equal(parseCommandLine(['similar', ...options, 'x'], env).jobs, jobs);
  }
});

test('the cache file: --cache, else under an absolute XDG_CACHE_HOME, else under the home directory', () => {
  const home = path.join(os.homedir(), '.cache', 'glimmark', 'hashes.sqlite');
  for (const [env, file] of [[{ XDG_CACHE_HOME: '/x' }, '/x/glimmark/hashes.sqlite'], [{ XDG_CACHE_HOME: 'relative' }, home], [{ XDG_CACHE_HOME: '' }, home], [{}, home]]) {
    assert.equal(parseCommandLine(['hash', 'a'], env).cacheFile, file, JSON.stringify(env));
    assert.equal(parseCommandLine(['cache'], env).cacheFile, file);
  }
});

test('a command line that cannot be run is a usage error that says what is wrong', () => {
  const cases = [
    [['resize'], /^unknown command 'resize': the commands are hash, compare, similar, cache and catalogue; see 'glimmark --help'$/],
    [['hash'], /^no PATH given: name the image files or directories, e.g. 'glimmark hash photos\/'$/],
    [['similar', '-q'], /^no PATH given: .*'glimmark similar photos\/'$/],
    [['hash', '--jobs', '0', 'x'], /^--jobs takes a whole number from 1 to 1024, not '0'$/],
    [['hash', '--jobs', '1025', 'x'], /^--jobs takes a whole number from 1 to 1024, not '1025'$/],
    [['hash', '-j', '1.5', 'x'], /not '1\.5'$/],
    [['hash', '--jobs'], /^--jobs needs a value; see 'glimmark hash --help'$/],
    [['similar', '--from'], /^--from needs a value; see 'glimmark similar --help'$/],
    [['hash', '--recursive', 'x'], /^unknown option --recursive; see 'glimmark hash --help'$/],
    [['compare', '--json', 'a', 'b'], /^unknown option --json; see 'glimmark compare --help'$/],
    [['hash', '--json=yes', 'x'], /^--json takes no value$/],
    [['hash', '--fail-on', 'corrupt', 'x'], /^--fail-on is 'none', 'truncated' \(the default\), 'error' or 'warning', not 'corrupt'$/],
    [['hash', '--rotations', 'x'], /^--rotations adds the eight hashes to --json lines; give --json too$/],
    [['compare', 'a'], /^compare takes two images or hash texts, not 1; e\.g\. 'glimmark compare a\.jpg b\.png'$/],
    [['compare', 'a', 'b', 'c'], /not 3;/],
    [['similar', '--rotations', '--orientation', 'x'], /^--rotations already takes every orientation/],
    [['similar', '--max-distance', '65', 'x'], /^--max-distance takes a whole number from 0 to 64, not '65'$/],
    [['similar', '--linkage', 'complete', 'x'], /^--linkage is 'representative' \(the default\) or 'single', not 'complete'$/],
    [['similar', '--print0', 'x'], /^--print0 goes with --list-extra$/],
    [['similar', '--json', '--list-extra', 'x'], /^--json and --list-extra print different things; choose one$/],
    [['similar', '--html', '', 'x'], /^--html needs a file in an existing directory, not ''$/],
    [['similar', '--html', path.join(scratchDir(), 'missing', 'r.html'), 'x'], /^--html needs a file in an existing directory/],
    [['similar', '--from', 'saved', 'x'], /^--from reads saved hashes instead of PATHs; give one or the other$/],
    [['similar', '--max-images', '10', 'x'], /^--max-images bounds the saved images --from reads; give it with --from$/],
    [['similar', '--from', 'saved', '--max-images', '0'], /^--max-images takes a whole number from 1 to 9007199254740991, not '0'$/],
    [['catalogue', 'add', '--from', 'saved', 'x'], /^--from reads saved hashes instead of PATHs; give one or the other$/],
    [['catalogue', 'near', '--from', 'saved', '1'], /^--from does not go with 'catalogue near'/],
    [['cache', 'photos'], /^cache takes no PATH; see 'glimmark cache --help'$/],
    // The first thing wrong is the one named: an unknown option before --help, --help before the rest.
    [['hash', '--help', '--bogus'], /^unknown option --bogus/],
  ];
  for (const [argv, message] of cases) {
    assert.throws(() => parseCommandLine(argv, ENV), (error) => error instanceof UsageError && message.test(error.message), argv.join(' '));
  }
  assert.deepEqual(parseCommandLine(['hash', '--help', '--rotations'], ENV), { command: 'help', topic: 'hash' });
});
