#!/usr/bin/env bash
# Runs the add-on's synchronous path under valgrind's memcheck over a small set: the image
# fuzz corpus (small files of every format), the plain files of the hostile manifest under
# 64 KB, and cut and flipped copies of a few of them. Fails on any memory error (an uninitialised value used, a bad
# read or write) and on any definite leak. Needs the add-on built (npm ci or npm run build).
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'chmod -R u+rwX "$work"; rm -rf "$work"' EXIT
python3 test/hostile/generate.py "$work/hostile"
files=(fuzz/corpus/image/*)
while IFS= read -r file; do files+=("$file"); done < <(find "$work/hostile/files" -type f -size -64k | sort)
for source in fuzz/corpus/image/*.{jpg,png,gif,bmp,tif,webp}; do
  name=$(basename "$source")
  size=$(stat -c %s "$source")
  head -c $((size / 2)) "$source" >"$work/half-$name"
  { head -c 40 "$source"; printf '\377\377\377\377'; tail -c +45 "$source"; } >"$work/flipped-$name"
done
files+=("$work"/half-* "$work"/flipped-*)

# The five exports' synchronous path, and the library add-on's with all eight orientations, which
# also reads each file's orientation tag.
script='
const glimmark = require(".");
const binding = require("./lib/binding.js");
for (const file of process.argv.slice(1)) {
  glimmark.imageHashSync(file);
  glimmark.oldHash(file);
  binding.hashSync(file, 2);
}'
# libjpeg-turbo's SIMD code reads whole vectors past the end of a row; memcheck follows the
# undefined bytes through the vector shuffles into lanes of real pixels, a known false
# positive. Its plain C code gives the same samples, so memcheck watches that instead.
JSIMD_FORCENONE=1 valgrind --tool=memcheck --suppressions=scripts/valgrind.supp --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite \
  --error-exitcode=1 --log-file="$work/valgrind.log" node --jitless -e "$script" "${files[@]}" 2>"$work/node.err" ||
  { cat "$work/node.err" "$work/valgrind.log" >&2; exit 1; }
echo "valgrind: ${#files[@]} files through imageHashSync, oldHash and every orientation;" \
  "$(grep -h -o 'ERROR SUMMARY: [0-9]* errors' "$work/valgrind.log"), $(grep -h -o 'definitely lost: [0-9,]* bytes' "$work/valgrind.log" || echo 'definitely lost: 0 bytes')"
