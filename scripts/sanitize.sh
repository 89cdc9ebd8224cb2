#!/usr/bin/env bash
# Builds the engine, its native tests and the fuzz replays with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, Debug, so assertions fire too) in build-sanitize/, and
# runs them: the engine tests, the hostile table, and the replay of the fuzz corpus, every
# regression input and the hostile headers. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-sanitize

CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DGLIMMARK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$out" >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$out" --output-on-failure -j "$(nproc)"
