#!/usr/bin/env bash
# Builds the engine on its own (no Node) with CMake and runs its GoogleTest suite.
# build-native/ keeps it apart from node-gyp's build/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-native -DCMAKE_BUILD_TYPE=Release
cmake --build build-native -j "$(nproc)"
ctest --test-dir build-native --output-on-failure
