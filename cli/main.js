'use strict';

// The `glimmark` command. Nothing here may queue work on libuv's pool before `--jobs` has been applied:
// the pool reads UV_THREADPOOL_SIZE once, when the first work is queued, so the library is loaded only
// after that and the file listing uses synchronous calls.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const { argumentBytes, nameText, shownName } = require('./names.js');
const { ProgressLine } = require('./progress.js');
const { BY_TAG } = require('../lib/orientations.js');

const MAX_JOBS = 1024; // libuv's own ceiling for the pool
const DEFAULT_MAX_DISTANCE = 10;
// Allocations from this size on are mapped and unmapped (see mapLargeAllocations in the add-on).
const LARGE_ALLOCATION = 4 << 20;

const NAMES_HELP = `Names are printed as they are, except that a tab, newline, carriage return or backslash
is written \\t, \\n, \\r or \\\\, and any other control character, or a byte that is not UTF-8,
as \\xHH; --json (and --print0) give every name exactly.`;

const ORIENTATION_HELP = `  --orientation     hash each picture as its EXIF orientation (or TIFF Orientation tag) shows
                    it, not as stored`;

const COMMON_HELP = `  -j, --jobs N      hash N files at once, on a worker pool of N threads
                    (default: UV_THREADPOOL_SIZE if set, else the number of processors)
  --cache FILE      the hash cache to use (default: $XDG_CACHE_HOME/glimmark/hashes.sqlite,
                    or ~/.cache/glimmark/hashes.sqlite)
  --no-cache        neither read nor write the hash cache
  -q, --quiet       no progress line, summary or notes; only the files that failed
  -h, --help        show this help`;

const HELP = {
  main: `Usage: glimmark COMMAND [OPTIONS] ...

Perceptual hashes of image files, and the near-duplicates among them.

Commands:
  hash PATH...         print the hash of every image file (directories are walked)
  compare A B          print how many bits two images (or two hash texts) differ by
  similar PATH...      group the images that are near-duplicates of each other
  cache                show the hash cache (--stats) or drop what it no longer needs (--prune)

Options:
  -h, --help           show this help ('glimmark COMMAND --help' for a command's options)
  --version            show the version of glimmark and of its engine
`,
  hash: `Usage: glimmark hash [OPTIONS] PATH...

Prints HASH<TAB>PATH for every image file. Directories are walked recursively, their files in
sorted order; links to directories are followed once, and a file reached under several names
(hard or symbolic links) is listed once. In a walk, files that hold no image format are skipped
and counted; a file named on the command line, and an image that cannot be read, is named on
stderr with the reason. What the engine made of each file is kept in a cache, so that a file
read before is not read again until it changes.

${NAMES_HELP}

Options:
  --json            one JSON object per line: {"path", "hash", "format", "width", "height",
                    "size", "modified", "orientation"}, with "pathBase64" for a name that is not
                    UTF-8 and "sameFile" for the file's other names
${ORIENTATION_HELP}
  --rotations       with --json: also "hashes", the eight orientations' hashes, which
                    'glimmark similar --rotations --from' reads back
${COMMON_HELP}

Exit status: 0 when every image was hashed, 1 when some could not be, 2 for a usage error.
`,
  compare: `Usage: glimmark compare A B

Prints the number of bits (0 to 64) in which the hashes of A and B differ. Each of A and
B is an image file or a hash text (the decimal number that 'glimmark hash' prints).
Near-duplicates are usually 10 bits apart or less; different pictures 22 or more.

Options:
  -h, --help        show this help

Exit status: 0 on success, 1 when an image cannot be read, 2 for a usage error.
`,
  similar: `Usage: glimmark similar [OPTIONS] PATH...
       glimmark similar [OPTIONS] --from FILE      (or: glimmark hash ... | glimmark similar -)

Hashes every image file under the PATHs, or reads the hashes 'glimmark hash' saved (its JSON or
plain lines), and prints the groups of near-duplicates, largest first. Each group has the copy to
keep first (the most pixels, then the largest file, then the oldest) and every other image within
N bits of it, shown with its distance in bits, its size in pixels and bytes, and whether it is
byte for byte the same file. Flat images (hash 0) are listed apart; a file under several names
(links) counts once. Nothing is deleted: --list-extra gives the names to act on.

${NAMES_HELP}

Options:
  --max-distance N  the largest distance in bits, 0 to 64, that counts as near (default ${DEFAULT_MAX_DISTANCE})
  --linkage single  group every image linked by a chain of near images instead; a member may
                    then be further than N bits from the first
${ORIENTATION_HELP}
  --rotations       a mirrored or turned copy counts as near too: each image is shown with the
                    transform of the first it is near by (flop: mirrored left to right, flip:
                    upside down, rotate90/180/270: turned clockwise, transpose, transverse)
  --from FILE       read saved hashes from FILE ('-' for standard input) instead of images
  --json            one JSON object per line: {"kind": "group", "images": [...]}, each image
                    with "distance" and "keep" or "identical"; then {"kind": "flat"} and
                    {"kind": "same-file"} lines
  --list-extra      print only the names besides each group's first, one a line, for xargs
  --print0          with --list-extra: end each name with a NUL instead, exactly as it is
  --html FILE       also write a page with a thumbnail of every image of every group (the
                    thumbnails go in a folder beside it, FILE's name with _files)
${COMMON_HELP}

Without --rotations, mirrored or rotated copies are not near: the hash does not see them as alike.
Exit status: 0 when every image was hashed, 1 when some could not be, 2 for a usage error.
`,
  cache: `Usage: glimmark cache [--stats] [--prune] [--cache FILE]

The cache keeps, for every file read, its hash (or why it is no image) under the file's device,
inode, size and modification time, and the engine that made it: a renamed file is still known, a
changed one is read again.

Options:
  --stats           show where the cache is, its size and what it holds (the default)
  --prune           drop the entries of files that are gone or changed, and of other engines
  --cache FILE      the cache to use (default: $XDG_CACHE_HOME/glimmark/hashes.sqlite,
                    or ~/.cache/glimmark/hashes.sqlite)
  -h, --help        show this help
`,
};

const COMMON_OPTIONS = {
  jobs: { type: 'string', short: 'j' },
  cache: { type: 'string' },
  'no-cache': { type: 'boolean' },
  quiet: { type: 'boolean', short: 'q' },
  help: { type: 'boolean', short: 'h' },
};

class UsageError extends Error {}

// Options and operands, each operand with the bytes it had on the command line.
function parse(command, args, raw, options) {
  let parsed;
  try {
    parsed = parseArgs({ args, options, allowPositionals: true, strict: true, tokens: true });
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

const { count } = require('./groups.js');

class Cli {
  constructor({ stdout, stderr, env }) {
    this.stdout = stdout;
    this.stderr = stderr;
    this.env = env;
    this.progress = null;
    this.quiet = false;
  }

  warn(message) {
    if (this.progress) this.progress.clear();
    this.stderr.write(`glimmark: ${message}\n`);
  }

  note(message) {
    if (!this.quiet) this.warn(message);
  }

  // Sizes the pool, then loads the library. Must run before anything is queued on the pool. The
  // command owns its process, so all `jobs` threads hash.
  loadLibrary(jobs) {
    this.env.UV_THREADPOOL_SIZE = String(jobs);
    const binding = require('../lib/binding.js');
    // Large decode buffers go back to the system when freed, not into the arena of the thread that
    // freed them: with many threads, that keeps the resident size near what is in flight.
    binding.mapLargeAllocations(LARGE_ALLOCATION);
    // And no thread keeps one for its next decode: the command shares memory out among the
    // decodes in flight (see decode-memory.js), and a block kept beside them is not counted.
    binding.keepLargeBuffers(0);
    const library = require('../lib/api.js');
    library.setConcurrency(jobs);
    return { library, binding };
  }

  engineVersion() {
    const { version } = require('../package.json');
    return `${version}+${require('../lib/binding.js').engineVersion}`;
  }

  // The hash cache the options ask for, or null; says once why it is off, unless asked not to use it.
  // Its entries carry the eight orientations' hashes only for the options that use them.
  openCache(options) {
    if (options['no-cache']) return null;
    const { defaultCachePath, openHashCache } = require('./hash-cache.js');
    const file = options.cache !== undefined ? path.resolve(options.cache) : defaultCachePath(this.env);
    const wantsHashes = Boolean(options.orientation || options.rotations);
    const { cache, off } = openHashCache(file, this.engineVersion(), { wantsHashes });
    if (off) this.note(`the hash cache is off: ${off}`);
    return cache ?? null;
  }

  closeCache(cache) {
    const error = cache?.close();
    if (error) this.note(`the hash cache could not be written: ${error.message}`);
  }

  // Lists and hashes the files under `paths` (Buffers), calling onImage(file) in walk order for every
  // hashed image. Returns the number of paths and files that failed, after naming each on stderr.
  async hashAll(paths, { jobs, cache }, onImage) {
    const { listFiles } = require('./walk.js');
    const { files, problems, otherNames, walked } = listFiles(paths);
    let failed = 0;
    for (const problem of problems) {
      if (problem.failure) {
        failed++;
        this.warn(`${problem.shown}: ${problem.reason}`);
      } else {
        this.note(`${problem.shown}: ${problem.reason}`);
      }
    }
    const { library, binding } = this.loadLibrary(jobs);
    const { hashFiles } = require('./hashing.js');
    const tally = { images: 0, skipped: 0, failed: 0, fromCache: 0 };
    if (this.stderr.isTTY && !this.quiet && files.length > 0) this.progress = new ProgressLine(this.stderr, files.length);
    try {
      await hashFiles(files, {
        jobs,
        library,
        binding,
        cache,
        onSettled: () => this.progress && this.progress.advance(),
        onOutcome: (file) => {
          const { outcome } = file;
          if (outcome.status === 'ok') {
            tally.images++;
            if (file.fromCache) tally.fromCache++;
            onImage(file);
          } else if (outcome.status === 'not-an-image' && !file.named) {
            tally.skipped++; // a walk meets licences, sidecars and notes: no image, no news
          } else {
            tally.failed++;
            this.warn(`${file.shown}: ${outcome.reason}`);
          }
        },
      });
    } finally {
      if (this.progress) this.progress.stop();
      this.progress = null;
    }
    failed += tally.failed;
    if (walked || (failed > 0 && files.length + problems.length > 1)) {
      const parts = [`${count(tally.images)} ${tally.images === 1 ? 'image' : 'images'}${tally.fromCache > 0 ? ` (${count(tally.fromCache)} from the cache)` : ''}`];
      if (tally.skipped > 0) parts.push(`${count(tally.skipped)} skipped (no image format)`);
      if (failed > 0) parts.push(`${count(failed)} could not be read`);
      if (otherNames > 0) parts.push(`${count(otherNames)} other ${otherNames === 1 ? 'name' : 'names'} of files counted once`);
      this.note(`${count(files.length)} ${files.length === 1 ? 'file' : 'files'}: ${parts.join(', ')}`);
    }
    return failed;
  }

  async hash(args, raw) {
    const { options, operands } = parse('hash', args, raw, {
      ...COMMON_OPTIONS,
      json: { type: 'boolean' },
      orientation: { type: 'boolean' },
      rotations: { type: 'boolean' },
    });
    if (options.help) return this.help('hash');
    if (options.rotations && !options.json) throw new UsageError('--rotations adds the eight hashes to --json lines; give --json too');
    this.quiet = Boolean(options.quiet);
    needPaths('hash', operands);
    const jobs = poolSize(options, this.env);
    const cache = this.openCache(options);
    const { jsonImage } = require('./groups.js');
    let failed;
    try {
      failed = await this.hashAll(operands, { jobs, cache }, (file) => {
        const image = imageOf(file, options);
        const line = options.json ? JSON.stringify(jsonImage(image, { hashes: options.rotations })) : `${image.hash}\t${file.shown}`;
        this.stdout.write(`${line}\n`);
      });
    } finally {
      this.closeCache(cache);
    }
    return failed > 0 ? 1 : 0;
  }

  async compare(args, raw) {
    const { options, operands } = parse('compare', args, raw, { help: { type: 'boolean', short: 'h' } });
    if (options.help) return this.help('compare');
    if (operands.length !== 2) {
      throw new UsageError(`compare takes two images or hash texts, not ${operands.length}; e.g. 'glimmark compare a.jpg b.png'`);
    }
    const { hashValue } = require('../lib/hash-forms.js');
    const asHashText = (operand) => {
      const text = operand.toString();
      if (fs.existsSync(operand) || !/^[0-9]+$/.test(text)) return null;
      try {
        hashValue(text, { zeroPadded: true });
        return text;
      } catch {
        throw new UsageError(`'${text}' is neither a file nor a hash text (hash texts go up to 18446744073709551615)`);
      }
    };
    const given = operands.map((operand) => ({ operand, hash: asHashText(operand) }));
    const { library } = this.loadLibrary(2); // two images at most
    const { reasonText } = require('../lib/errors.js');
    const hashed = await Promise.all(given.map(async (item) => {
      if (item.hash !== null) return true;
      try {
        const text = nameText(item.operand);
        item.hash = await library.imageHash(text !== null ? text : await fs.promises.readFile(item.operand));
        return true;
      } catch (error) {
        this.warn(`${shownName(item.operand)}: ${reasonText(error)}`);
        return false;
      }
    }));
    if (hashed.includes(false)) return 1;
    const { hammingDistance } = require('../api/index.js');
    this.stdout.write(`${hammingDistance(given[0].hash, given[1].hash)}\n`);
    return 0;
  }

  async similar(args, raw) {
    const { options, operands } = parse('similar', args, raw, {
      ...COMMON_OPTIONS,
      'max-distance': { type: 'string' },
      linkage: { type: 'string' },
      from: { type: 'string' },
      json: { type: 'boolean' },
      'list-extra': { type: 'boolean' },
      print0: { type: 'boolean' },
      html: { type: 'string' },
      orientation: { type: 'boolean' },
      rotations: { type: 'boolean' },
    });
    if (options.help) return this.help('similar');
    if (options.orientation && options.rotations) {
      throw new UsageError('--rotations already takes every orientation, the one shown among them; give one of the two');
    }
    this.quiet = Boolean(options.quiet);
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
    const jobs = poolSize(options, this.env);

    const images = [];
    let failed = 0;
    let cache = null;
    try {
      if (from !== undefined) {
        const { fillDetails, readSavedHashes } = require('./saved-hashes.js');
        let saved;
        try {
          saved = readSavedHashes(from);
        } catch (error) {
          this.warn(`${from === '-' ? 'standard input' : from}: ${error.code === 'ENOENT' ? 'no such file or directory' : error.message}`);
          return 1;
        }
        for (const problem of saved.problems) this.warn(`${problem.where}: ${problem.reason}`);
        failed += saved.problems.length;
        if (options.rotations && saved.images.some((image) => !image.hashes)) {
          this.warn(`${from === '-' ? 'standard input' : from}: --rotations needs the eight hashes of every image; save them with 'glimmark hash --json --rotations'`);
          return 2;
        }
        cache = this.openCache(options);
        fillDetails(saved.images, cache);
        images.push(...saved.images);
      } else {
        cache = this.openCache(options);
        failed += await this.hashAll(operands, { jobs, cache }, (file) => images.push(imageOf(file, options)));
      }
      await this.printGroups(images, { options, maxDistance, linkage, jobs, cache, rotations: Boolean(options.rotations) });
    } finally {
      this.closeCache(cache);
    }
    return failed > 0 ? 1 : 0;
  }

  async printGroups(images, { options, maxDistance, linkage, jobs, cache, rotations }) {
    const { describeGroups, extraNames, groupImages, jsonLines, markIdentical } = require('./groups.js');
    const groups = groupImages(images, maxDistance, linkage, rotations);
    markIdentical(groups, cache);
    const flat = images.filter((image) => image.hash === '0');
    const sameFiles = images.filter((image) => image.otherNames.length > 0);
    const shown = { groups, imageCount: images.length - flat.length, flat, sameFiles, maxDistance, linkage, rotations };
    const text = describeGroups(shown);
    if (options['list-extra']) this.stdout.write(extraNames(groups, options.print0));
    else if (options.json) this.stdout.write(jsonLines(shown));
    else this.stdout.write(text);

    if (options.html !== undefined) {
      const { THUMBNAIL_QUALITY, THUMBNAIL_SIDE, writeReport } = require('./report.js');
      const { binding } = this.loadLibrary(jobs);
      const total = groups.reduce((sum, group) => sum + group.images.length, 0);
      if (this.stderr.isTTY && !this.quiet && total > 0) this.progress = new ProgressLine(this.stderr, total);
      const { MemoryShare, decodeMemory } = require('./decode-memory.js');
      const memory = new MemoryShare();
      const makeThumbnail = async (image) => {
        const weight = decodeMemory(image.name, image.size ?? 0);
        await memory.take(weight);
        try {
          let input = image.text;
          if (input === null) input = await fs.promises.readFile(image.name).catch(() => null);
          if (input === null) return null;
          const result = await new Promise((resolve) => binding.thumbnail(input, THUMBNAIL_SIDE, THUMBNAIL_QUALITY, resolve));
          return result.thumbnail;
        } finally {
          memory.release(weight);
        }
      };
      try {
        const summary = text.trimEnd().split('\n').pop();
        const { folder } = await writeReport({
          reportPath: options.html,
          groups,
          summary,
          linkage,
          maxDistance,
          jobs,
          makeThumbnail,
          onThumbnail: () => this.progress && this.progress.advance(),
        });
        if (this.progress) this.progress.stop();
        this.progress = null;
        this.note(`wrote ${options.html} (thumbnails in ${path.relative(process.cwd(), folder) || folder})`);
      } finally {
        if (this.progress) this.progress.stop();
        this.progress = null;
      }
    }
  }

  async cache(args, raw) {
    const { options, operands } = parse('cache', args, raw, {
      stats: { type: 'boolean' },
      prune: { type: 'boolean' },
      cache: { type: 'string' },
      help: { type: 'boolean', short: 'h' },
    });
    if (options.help) return this.help('cache');
    if (operands.length > 0) throw new UsageError(`cache takes no PATH; see 'glimmark cache --help'`);
    const { defaultCachePath, openHashCache } = require('./hash-cache.js');
    const file = options.cache !== undefined ? path.resolve(options.cache) : defaultCachePath(this.env);
    const { cache, off } = openHashCache(file, this.engineVersion());
    if (off) {
      this.warn(`the hash cache is off: ${off}`);
      return 1;
    }
    try {
      if (options.prune) {
        const { removed, of } = cache.prune();
        this.stdout.write(`Removed ${count(removed)} of ${count(of)} entries (files gone or changed, or made by another engine).\n`);
      }
      if (options.stats || !options.prune) {
        const { formatBytes } = require('./groups.js');
        const s = cache.stats();
        this.stdout.write([
          `Cache: ${s.file} (${formatBytes(s.bytes)})`,
          `Engine: ${this.engineVersion()}`,
          `Entries: ${count(s.entries)}: ${count(s.images)} images, ${count(s.notImages)} files with no image format, ${count(s.unreadable)} unreadable images` +
            `${s.otherEngines > 0 ? `, ${count(s.otherEngines)} made by other engines` : ''}`,
          `Content digests: ${count(s.digests)}`,
          '',
        ].join('\n'));
      }
    } finally {
      this.closeCache(cache);
    }
    return 0;
  }

  help(command) {
    this.stdout.write(HELP[command]);
    return 0;
  }

  async run(argv) {
    const raw = argumentBytes(argv);
    const [command, ...args] = argv;
    const rawArgs = raw.slice(1);
    try {
      if (command === undefined) {
        this.stderr.write(HELP.main);
        return 2;
      }
      if (command === '--help' || command === '-h' || command === 'help') {
        return this.help(HELP[args[0]] && args[0] !== 'main' ? args[0] : 'main');
      }
      if (command === '--version') {
        this.stdout.write(`glimmark ${require('../package.json').version} (engine ${require('../lib/binding.js').engineVersion})\n`);
        return 0;
      }
      if (command === 'hash') return await this.hash(args, rawArgs);
      if (command === 'compare') return await this.compare(args, rawArgs);
      if (command === 'similar') return await this.similar(args, rawArgs);
      if (command === 'cache') return await this.cache(args, rawArgs);
      throw new UsageError(`unknown command '${command}': the commands are hash, compare, similar and cache; see 'glimmark --help'`);
    } catch (error) {
      if (!(error instanceof UsageError)) throw error;
      this.warn(error.message);
      return 2;
    }
  }
}

// A hashed file as the groups and the outputs take it: with --orientation its hash is that of the
// picture as shown.
function imageOf(file, options = {}) {
  const { hash, format, width, height, orientation = 1, hashes = null } = file.outcome;
  return {
    name: file.name,
    text: file.text,
    shown: file.shown,
    hash: options.orientation && hashes ? hashes[BY_TAG[orientation]] : hash,
    orientation,
    hashes,
    format,
    width,
    height,
    size: Number(file.stat.size),
    modified: Number(file.stat.mtimeMs),
    otherNames: file.otherNames,
    stat: file.stat,
    digest: file.digest ?? null,
  };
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
