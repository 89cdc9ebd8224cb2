#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan and UBSan and fuzzes both for a while.
#   scripts/fuzz.sh [seconds, default 600] [image workers, default 4] [hash text workers, default 1]
# Memory and time limits are low enough that bloat and hangs count as failures; fork mode
# goes on after a failure, so one run can collect several.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
image_workers=${2:-4}
text_workers=${3:-1}
out=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DGLIMMARK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$out" image_fuzzer hash_text_fuzzer >/dev/null

run() {
  local target=$1 workers=$2
  mkdir -p "$out/corpus/$target" "$out/artifacts/$target"
  "$out/fuzz/${target}_fuzzer" -fork="$workers" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=1024 \
    -artifact_prefix="$out/artifacts/$target/" "$out/corpus/$target" "fuzz/corpus/$target" \
    "fuzz/regressions/$target" >"$out/$target.log" 2>&1 || true
}
run image "$image_workers" &
run hash_text "$text_workers" &
wait

for target in image hash_text; do
  # Fork mode's status lines: "#<executions>: cov: <edges> ft: ... oom/timeout/crash: a/b/c time: <s>s ..."
  status=$(grep -E '^#[0-9]+: cov:' "$out/$target.log" | tail -n 1)
  failures=$(find "$out/artifacts/$target" -type f | wc -l)
  echo "${target}_fuzzer ($([ "$target" = image ] && echo "$image_workers" || echo "$text_workers") workers): ${status:-no status line, see $out/$target.log}"
  echo "  failing inputs kept: $failures in $out/artifacts/$target"
done
