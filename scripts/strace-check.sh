#!/usr/bin/env bash
# Runs the add-on's own tests (those of the five exports) under strace and fails if any
# process starts a program other than node, or anything connects a socket. The runner starts
# one node per test file and some tests start node children to isolate a case; the FIFO and
# the hostile cases the tests need are made here, before the traced run, since node cannot
# make a FIFO itself and the hostile cases come from a Python generator. The
# command, browser and package tests start other programs on purpose and are not run here.
# Then each of the five exports' hashing functions must open the file it hashes once.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=(test/async.test.js test/compat.test.js test/conversion.test.js test/failures.test.js
       test/hamming.test.js test/module.test.js test/hostile.test.js test/load.test.js)
allowed=("$(readlink -f "$(command -v node)")" node)

log=$(mktemp)
opens=$(mktemp)
fifo_dir=$(mktemp -d)
hostile_dir=$(mktemp -d)
trap 'chmod -R u+rwX "$hostile_dir"; rm -rf "$log" "$opens" "$fifo_dir" "$hostile_dir"' EXIT
mkfifo "$fifo_dir/pipe.jpg"
export GLIMMARK_TEST_FIFO="$fifo_dir/pipe.jpg"
python3 test/hostile/generate.py "$hostile_dir"
export GLIMMARK_HOSTILE_DIR="$hostile_dir"
strace -f -qq --seccomp-bpf -e trace=execve,connect -e signal=none -o "$log" node --test "${tests[@]}" >/dev/null

# Lines look like: 1234  execve("/usr/bin/node", ["node", ...], ...) = 0
bad=0
while IFS= read -r line; do
  case "$line" in
    *' connect('*)
      echo "socket connected: $line" >&2
      bad=1
      ;;
    *' execve("'*)
      program=${line#*execve(\"}
      program=${program%%\"*}
      ok=0
      for name in "${allowed[@]}"; do
        if [ "$program" = "$name" ] || [ "$(basename "$program")" = "$name" ]; then ok=1; fi
      done
      if [ "$ok" = 0 ]; then
        echo "program started: $line" >&2
        bad=1
      fi
      ;;
  esac
done <"$log"
starts=$(grep -c ' execve("' "$log" || true)
echo "strace check over ${#tests[@]} test files, $starts execve calls: $([ "$bad" = 0 ] && echo "node only, no connect, passed" || echo FAILED)"

# A PNG and a JPEG (the two decoders that read through libraries' own callbacks), each hashed by
# imageHashSync, imageHash and oldHash: three openings of each file, no more.
image_dir=test/fixtures/compat/images
images=("$(readlink -f "$image_dir/png/wallpaper-sway-Sway-Wallpaper-Blue-2048x1536-rgb8.png")"
        "$(readlink -f "$image_dir/jpeg/photo-mate-Aqua-2560x1600-420-baseline.jpg")")
strace -f -qq -e trace=open,openat,openat2 -e signal=none -o "$opens" node -e '
const glimmark = require(".");
for (const file of process.argv.slice(1)) {
  if (glimmark.imageHashSync(file) === "0" || glimmark.oldHash(file) === 0) throw new Error(`${file} did not hash`);
  glimmark.imageHash(file, (error) => { if (error) throw error; });
}' "${images[@]}"
for image in "${images[@]}"; do
  count=$(grep -c -F "\"$image\"" "$opens" || true)
  if [ "$count" != 3 ]; then
    echo "$image opened $count times by three hashes, not 3" >&2
    bad=1
  fi
done
echo "strace check of openings: $([ "$bad" = 0 ] && echo "each hash opens its file once, passed" || echo FAILED)"
exit "$bad"
