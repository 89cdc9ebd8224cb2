#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan and UBSan and fuzzes both for a while.
#   scripts/fuzz.sh [seconds per target, default 600] [workers per target, default 4]
# Memory and time limits are low enough that bloat and hangs count as failures.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
workers=${2:-4}
out=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DGLIMMARK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$out" image_fuzzer hash_text_fuzzer >/dev/null

for target in image hash_text; do
  mkdir -p "$out/corpus/$target" "$out/artifacts/$target" "$out/logs/$target"
  (
    cd "$out/logs/$target"
    "../../fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -malloc_limit_mb=1024 -jobs="$workers" -workers="$workers" -print_final_stats=1 \
      -artifact_prefix="../../artifacts/$target/" "../../corpus/$target" "../../../fuzz/corpus/$target" \
      "../../../fuzz/regressions/$target" >/dev/null 2>&1 || true
  ) &
done
wait
for target in image hash_text; do
  logs=("$out/logs/$target"/fuzz-*.log)
  executions=$(grep -h '^stat::number_of_executed_units' "${logs[@]}" | awk '{s += $2} END {print s + 0}')
  coverage=$(grep -h -o 'cov: [0-9]*' "${logs[@]}" | awk '$2 > m {m = $2} END {print m + 0}')
  failures=$(find "$out/artifacts/$target" -type f | wc -l)
  echo "${target}_fuzzer: $workers x ${seconds}s, $executions executions, coverage $coverage edges, $failures failing inputs in $out/artifacts/$target"
done
