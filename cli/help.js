'use strict';

// What `glimmark --help` and each command's --help print.

const { DEFAULT_CATALOGUE, DEFAULT_MAX_DISTANCE, DEFAULT_MAX_SAVED_IMAGES, DEFAULT_MAX_SAVED_ROTATIONS } = require('./options.js');
const { count } = require('./groups.js');

const NAMES_HELP = `Names are printed as they are, except that a tab, newline, carriage return or backslash
is written \\t, \\n, \\r or \\\\, and any other control character, or a byte that is not UTF-8,
as \\xHH; --json (and --print0) give every name exactly.`;

const ORIENTATION_HELP = `  --orientation     hash each picture as its EXIF orientation (or TIFF Orientation tag) shows
                    it, not as stored`;

const COMMON_HELP = `  --fail-on LEVEL   refuse an image the decoder could only give by overlooking damage:
                    'truncated' (the default: data that end early or are missing), 'error'
                    (also data it repaired), 'warning' (any warning), or 'none' (take every
                    picture the decoder gives, as pHash does)
  -j, --jobs N      hash N files at once, on N threads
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
  catalogue ACTION     keep hashes in a catalogue and search it: add, near, remove, groups, stats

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
keep first (the most pixels, then the oldest file, then the largest: the one least likely edited
or re-encoded) and every other image within N bits of it, shown with its distance in bits, its
size in pixels and bytes, and whether it has the same bytes as another member ('identical': as the
copy to keep; 'identical A', 'identical B': as the others of that letter). Flat images (hash 0)
are listed apart; a file under several names (links) is one image, shown under its name in the
first PATH, then its shortest, its other names below it ('= NAME'). Nothing is deleted:
--list-extra gives the names to act on.

${NAMES_HELP}

Options:
  --max-distance N  the largest distance in bits, 0 to 64, that counts as near (default ${DEFAULT_MAX_DISTANCE})
  --linkage single  group every image linked by a chain of near images instead; a member may
                    then be further than N bits from the first
${ORIENTATION_HELP}
  --rotations       a mirrored or turned copy counts as near too: each image is shown with the
                    transform of the first it is near by (flop: mirrored left to right, flip:
                    upside down, rotate90/180/270: turned clockwise, transpose, transverse)
  --prefer ORDER    which copy of as many pixels to keep: 'oldest' (the default), 'newest',
                    'largest' or 'smallest' (each then the other of age and size, then the name)
  --prefer-path PATTERN
                    keep a file whose name matches PATTERN before any other, even one of more
                    pixels: a glob ('**' any folders, '*' and '?' within a name, [...]) over the
                    whole path as given or any tail of it from a folder on, e.g. 'originals/**';
                    repeatable, earlier patterns first
  --db LOCATION     take the hash of each file from the catalogue at LOCATION (a file path or a
                    postgres:// URL, as for 'glimmark catalogue') when it holds the file under
                    its path as given, with the size and times the file has now; hash the rest
  --from FILE       read saved hashes from FILE ('-' for standard input) instead of images
  --max-images N    with --from: hold at most N saved images (default ${count(DEFAULT_MAX_SAVED_IMAGES)}, about
                    650 MB; with --rotations ${count(DEFAULT_MAX_SAVED_ROTATIONS)}); past them it stops, and
                    'glimmark catalogue add --from' takes them
  --json            one JSON object per line: {"kind": "group", "images": [...]}, each image
                    with "distance" and "keep" or "identical" (and "identicalTo": the path of a
                    member with the same bytes), "sameFile" for its other names; then
                    {"kind": "flat"} and {"kind": "same-file"} lines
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
  catalogue: `Usage: glimmark catalogue add [OPTIONS] PATH...
       glimmark catalogue add --from FILE           (or: glimmark hash ... | glimmark catalogue add -)
       glimmark catalogue near [OPTIONS] IMAGE|HASH...
       glimmark catalogue remove KEY...
       glimmark catalogue groups [--max-distance N] [--json]
       glimmark catalogue stats

Keeps the hashes of image files in a catalogue, an SQLite file or a PostgreSQL database, and
finds the near-duplicates of an image among them without reading every stored hash.
  add      hash every image file under the PATHs (directories are walked, as by 'glimmark hash')
           and store it under its name as given, replacing an entry of the same name; or, with
           --from, store the hashes 'glimmark hash' saved, however many lines there are
  near     print DISTANCE<TAB>HASH<TAB>KEY for every stored entry within N bits of each image or
           hash text, nearest first (a '==> QUERY <==' line before each, for several)
  remove   take the entries of these keys out
  groups   print the groups of near-duplicates of the whole catalogue, entries linked by chains
           of near ones, a blank line between groups; each DISTANCE is from the group's first
  stats    show the catalogue, its layout and how many entries it has
Flat images (hash 0) are stored but kept apart: near gives them only with --include-flat, and
they are in no group.

${NAMES_HELP}

Options:
  --db LOCATION     the catalogue: a file path, or a postgres:// URL (default: ${DEFAULT_CATALOGUE}
                    in the current directory); add makes it when there is none
  --max-distance N  near, groups: the largest distance in bits, 0 to 64 (default ${DEFAULT_MAX_DISTANCE})
  --limit N         near: at most N entries for each query
  --include-flat    near: also flat entries, when the query is within N bits of 0
  --rotations       near: search the hashes of all eight orientations of each image, so that a
                    mirrored or turned copy is found too
  --json            near, groups: one JSON object per line, with every detail stored
  --from FILE       add: read saved hashes from FILE ('-' for standard input) instead of images
  --orientation     add: hash each picture as its EXIF orientation shows it
  --fail-on LEVEL   add, near: what damage refuses an image, as for 'glimmark hash'
  -j, --jobs N      add: hash N files at once, on N threads
  --cache FILE      add: the hash cache to use; --no-cache: none
  -q, --quiet       add, remove: no progress line or summary
  -h, --help        show this help

Exit status: 0 on success, 1 when some image could not be read or there is no catalogue, 2 for
a usage error.
`,
};

module.exports = { HELP };
