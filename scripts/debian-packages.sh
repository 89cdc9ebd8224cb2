#!/usr/bin/env bash
# Installs, as root, the Debian packages that building Glimmark from source and running its tests
# need, only those that are missing (apt-get update runs only then, so a machine that has them
# all asks no mirror). With --ci, also the tools of CI's further checks.
#   scripts/debian-packages.sh [--ci]
set -euo pipefail

# The build from source: the compiler, make and python3 for node-gyp, and the image libraries, the
# second column of their list.
packages=(g++ make python3 pkg-config)
while IFS=$'\t' read -r module debian _; do
  case "$module" in '' | '#'*) continue ;; esac
  case " ${packages[*]} " in *" $debian "*) ;; *) packages+=("$debian") ;; esac
done <"$(dirname "$0")/../install/libraries.tsv"
# The tests: the engine's native suite (CMake, GoogleTest) and Debian's chromium, which the HTML
# report's test drives (playwright-core brings no browser of its own).
packages+=(cmake libgtest-dev chromium)
if [ "${1:-}" = --ci ]; then
  # Hostile input: the sanitizer build (clang, its ASan/UBSan runtimes), memcheck and strace.
  packages+=(clang libclang-rt-14-dev ninja-build valgrind strace)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi
