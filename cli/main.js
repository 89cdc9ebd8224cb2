'use strict';

// The `glimmark` command. Nothing here may queue work on libuv's pool before `--jobs` has been applied:
// the pool reads UV_THREADPOOL_SIZE once, when the first work is queued, so the add-on is loaded only
// after that and the file listing uses synchronous calls.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { listFiles } = require('./walk.js');
const { reasonText } = require('../lib/errors.js');
const { ProgressLine } = require('./progress.js');

const MAX_JOBS = 1024; // libuv's own ceiling for the pool
const DEFAULT_MAX_DISTANCE = 10;

const HELP = {
  main: `Usage: glimmark COMMAND [OPTIONS] ...

Perceptual hashes of image files, and the near-duplicates among them.

Commands:
  hash PATH...         print the hash of every image file (directories are walked)
  compare A B          print how many bits two images (or two hash texts) differ by
  similar PATH...      group the images that are near-duplicates of each other

Run 'glimmark COMMAND --help' for a command's options.
`,
  hash: `Usage: glimmark hash [--json] [--jobs N] PATH...

Prints HASH<TAB>PATH for every image file. Directories are walked recursively, their
regular files in sorted order. Files that cannot be hashed are named on stderr with the
reason: no such file, not an image, truncated or corrupt image data, and so on.

Options:
  --json      one JSON object per line: {"path": ..., "hash": ...}
  --jobs N    hash N files at once, on a worker pool of N threads
              (default: UV_THREADPOOL_SIZE if set, else the number of processors)
  --help      show this help

Exit status: 0 when every file was hashed, 1 when some could not be, 2 for a usage error.
`,
  compare: `Usage: glimmark compare A B

Prints the number of bits (0 to 64) in which the hashes of A and B differ. Each of A and
B is an image file or a hash text (the decimal number that 'glimmark hash' prints).
Near-duplicates are usually 10 bits apart or less; different pictures 22 or more.

Options:
  --help      show this help

Exit status: 0 on success, 1 when an image cannot be read, 2 for a usage error.
`,
  similar: `Usage: glimmark similar [--max-distance N] [--json] [--html FILE] [--jobs N] PATH...

Hashes every image file under the PATHs and prints the groups of near-duplicates, largest
first: images whose hashes are at most N bits apart, directly or through a chain of such
images. Each image is shown with its distance in bits from the first of its group.

Options:
  --max-distance N  the largest distance in bits, 0 to 64, that counts as near (default ${DEFAULT_MAX_DISTANCE})
  --json            one JSON object per group and line:
                    {"images": [{"path", "hash", "distance"}...], "pairs": [[i, j, bits]...]}
  --html FILE       also write a page that shows each group's images side by side
  --jobs N          hash N files at once, on a worker pool of N threads
  --help            show this help

Mirrored or rotated copies are not near: the hash does not see them as alike.
Exit status: 0 when every file was hashed, 1 when some could not be, 2 for a usage error.
`,
};

class UsageError extends Error {}

// Splits arguments into options and operands. `optionKinds` maps each option name to 'flag' or 'value'.
function parseArguments(command, args, optionKinds) {
  const options = {};
  const operands = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--') {
      operands.push(...args.slice(i + 1));
      break;
    }
    if (arg === '-' || !arg.startsWith('-')) {
      operands.push(arg);
      continue;
    }
    if (!arg.startsWith('--')) {
      throw new UsageError(`unknown option ${arg}; options start with two dashes, see 'glimmark ${command} --help'`);
    }
    const equals = arg.indexOf('=');
    const name = arg.slice(2, equals === -1 ? undefined : equals);
    const kind = optionKinds[name];
    if (!kind) throw new UsageError(`unknown option --${name}; see 'glimmark ${command} --help'`);
    if (kind === 'flag') {
      if (equals !== -1) throw new UsageError(`--${name} takes no value`);
      options[name] = true;
    } else if (equals !== -1) {
      options[name] = arg.slice(equals + 1);
    } else {
      if (i + 1 >= args.length) throw new UsageError(`--${name} needs a value; see 'glimmark ${command} --help'`);
      options[name] = args[++i];
    }
  }
  return { options, operands };
}

function wholeNumber(text, name, low, high) {
  if (!/^[0-9]+$/.test(text) || Number(text) < low || Number(text) > high) {
    throw new UsageError(`${name} takes a whole number from ${low} to ${high}, not '${text}'`);
  }
  return Number(text);
}

function poolSize(options, env) {
  if (options.jobs !== undefined) return wholeNumber(options.jobs, '--jobs', 1, MAX_JOBS);
  const fromEnv = Number(env.UV_THREADPOOL_SIZE);
  if (Number.isInteger(fromEnv) && fromEnv >= 1) return Math.min(fromEnv, MAX_JOBS);
  return Math.min(os.availableParallelism(), MAX_JOBS);
}

// Sizes the pool, then loads the library. Must run before anything is queued on the pool. The
// command owns its process, so all `jobs` threads hash.
function loadLibrary(jobs, env) {
  env.UV_THREADPOOL_SIZE = String(jobs);
  const library = require('../lib/api.js');
  library.setConcurrency(jobs);
  return library;
}

function needPaths(command, operands) {
  if (operands.length === 0) {
    throw new UsageError(`no PATH given: name the image files or directories, e.g. 'glimmark ${command} photos/'`);
  }
}

class Cli {
  constructor({ stdout, stderr, env }) {
    this.stdout = stdout;
    this.stderr = stderr;
    this.env = env;
    this.progress = null;
  }

  warn(message) {
    if (this.progress) this.progress.clear();
    this.stderr.write(`glimmark: ${message}\n`);
  }

  // Lists and hashes the files under `paths`, calling `onHashed` in order for every hashed file.
  // Returns the number of paths and files that failed, after reporting each on stderr.
  async hashAll(paths, jobs, onHashed) {
    const { files, problems } = listFiles(paths);
    for (const problem of problems) this.warn(`${problem.path}: ${problem.reason}`);
    const { hashEach } = loadLibrary(jobs, this.env);
    let failed = problems.length;
    if (this.stderr.isTTY && files.length > 0) this.progress = new ProgressLine(this.stderr, files.length);
    try {
      const onSettled = () => this.progress && this.progress.advance();
      for await (const result of hashEach(files, { concurrency: jobs, onSettled })) {
        if (result.error) {
          failed++;
          this.warn(`${result.input}: ${reasonText(result.error)}`);
        } else {
          onHashed({ path: result.input, hash: result.hash });
        }
      }
    } finally {
      if (this.progress) this.progress.stop();
      this.progress = null;
    }
    if (failed > 0 && files.length + problems.length > 1) {
      this.warn(`${failed} of ${files.length + problems.length} paths could not be hashed`);
    }
    return failed;
  }

  async hash(args) {
    const { options, operands } = parseArguments('hash', args, { json: 'flag', jobs: 'value', help: 'flag' });
    if (options.help) return this.help('hash');
    needPaths('hash', operands);
    const jobs = poolSize(options, this.env);
    const failed = await this.hashAll(operands, jobs, ({ path: file, hash }) => {
      this.stdout.write(options.json ? `${JSON.stringify({ path: file, hash })}\n` : `${hash}\t${file}\n`);
    });
    return failed > 0 ? 1 : 0;
  }

  async compare(args) {
    const { options, operands } = parseArguments('compare', args, { help: 'flag' });
    if (options.help) return this.help('compare');
    if (operands.length !== 2) {
      throw new UsageError(`compare takes two images or hash texts, not ${operands.length}; e.g. 'glimmark compare a.jpg b.png'`);
    }
    const { parseHashText } = require('../lib/hamming-index.js');
    const asHashText = (operand) => {
      if (fs.existsSync(operand) || !/^[0-9]+$/.test(operand)) return null;
      try {
        parseHashText(operand);
        return operand;
      } catch {
        throw new UsageError(`'${operand}' is neither a file nor a hash text (hash texts go up to 18446744073709551615)`);
      }
    };
    const given = operands.map((operand) => ({ operand, hash: asHashText(operand) }));
    const { imageHash } = loadLibrary(2, this.env); // two images at most
    const hashed = await Promise.all(given.map(async (item) => {
      if (item.hash !== null) return true;
      try {
        item.hash = await imageHash(item.operand);
        return true;
      } catch (error) {
        this.warn(`${item.operand}: ${reasonText(error)}`);
        return false;
      }
    }));
    if (hashed.includes(false)) return 1;
    const { hammingDistance } = require('../index.js');
    this.stdout.write(`${hammingDistance(given[0].hash, given[1].hash)}\n`);
    return 0;
  }

  async similar(args) {
    const { options, operands } = parseArguments('similar', args, {
      'max-distance': 'value',
      json: 'flag',
      html: 'value',
      jobs: 'value',
      help: 'flag',
    });
    if (options.help) return this.help('similar');
    needPaths('similar', operands);
    const maxDistance = options['max-distance'] === undefined
      ? DEFAULT_MAX_DISTANCE
      : wholeNumber(options['max-distance'], '--max-distance', 0, 64);
    if (options.html !== undefined && (options.html === '' || !fs.existsSync(path.dirname(path.resolve(options.html))))) {
      throw new UsageError(`--html needs a file in an existing directory, not '${options.html}'`);
    }
    const jobs = poolSize(options, this.env);
    const images = [];
    let flat = 0;
    // A flat picture hashes to 0, like every other flat picture: that says nothing of likeness.
    const failed = await this.hashAll(operands, jobs, ({ path: file, hash }) => (hash === '0' ? flat++ : images.push({ path: file, hash })));
    if (flat > 0) this.warn(`${flat} flat ${flat === 1 ? 'image' : 'images'} (hash 0) not grouped`);

    const { groupNearDuplicates } = require('../lib/near-duplicates.js');
    const groups = groupNearDuplicates(images, maxDistance);
    if (options.json) {
      for (const group of groups) this.stdout.write(`${JSON.stringify(group)}\n`);
    } else {
      this.stdout.write(describeGroups(groups, images.length, maxDistance));
    }
    if (options.html !== undefined) {
      const { renderReport } = require('./report.js');
      fs.writeFileSync(options.html, renderReport({ groups, reportPath: options.html, imageCount: images.length, maxDistance }));
      this.warn(`wrote ${options.html}`);
    }
    return failed > 0 ? 1 : 0;
  }

  help(command) {
    this.stdout.write(HELP[command]);
    return 0;
  }

  async run(argv) {
    const [command, ...args] = argv;
    try {
      if (command === undefined) {
        this.stderr.write(HELP.main);
        return 2;
      }
      if (command === '--help' || command === '-h' || command === 'help') {
        return this.help(HELP[args[0]] && args[0] !== 'main' ? args[0] : 'main');
      }
      if (command === 'hash') return await this.hash(args);
      if (command === 'compare') return await this.compare(args);
      if (command === 'similar') return await this.similar(args);
      throw new UsageError(`unknown command '${command}': the commands are hash, compare and similar; see 'glimmark --help'`);
    } catch (error) {
      if (!(error instanceof UsageError)) throw error;
      this.warn(error.message);
      return 2;
    }
  }
}

function describeGroups(groups, imageCount, maxDistance) {
  const lines = [];
  groups.forEach((group, g) => {
    lines.push(`Group ${g + 1}: ${group.images.length} images, bits from the first:`);
    const width = String(group.images.reduce((most, image) => Math.max(most, image.distance), 0)).length;
    for (const image of group.images) lines.push(`  ${String(image.distance).padStart(width)}  ${image.path}`);
    lines.push('');
  });
  const grouped = groups.reduce((sum, group) => sum + group.images.length, 0);
  lines.push(groups.length === 0
    ? `No near-duplicates among ${imageCount} images (at most ${maxDistance} bits apart).`
    : `${groups.length} ${groups.length === 1 ? 'group' : 'groups'} (${grouped} images) among ${imageCount} images, at most ${maxDistance} bits apart.`);
  return `${lines.join('\n')}\n`;
}

async function main(argv = process.argv.slice(2)) {
  process.stdout.on('error', (error) => {
    // A reader that stops early (`| head`) is not a failure worth a stack trace.
    if (error.code === 'EPIPE') process.exit(process.exitCode || 0);
    throw error;
  });
  const cli = new Cli({ stdout: process.stdout, stderr: process.stderr, env: process.env });
  process.exitCode = await cli.run(argv);
}

module.exports = { main };
