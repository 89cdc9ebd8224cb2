#!/usr/bin/env bash
# Installs, as root, the Debian packages that building Glimmark from source and running its tests
# need, only those that are missing (apt-get update runs only then, so a machine that has them
# all asks no mirror). With --ci, also the tools of CI's further checks; with --arm64, what the
# linux-arm64 prebuilt binary is cross-compiled with and tested under qemu (the arm64 libraries
# that cannot sit beside the machine's own are unpacked into build-arm64/debian/).
#   scripts/debian-packages.sh [--ci] [--arm64]
set -euo pipefail

ci=false
arm64=false
updated=false
unpacked=()
for option in "$@"; do
  case "$option" in
    --ci) ci=true ;;
    --arm64) arm64=true ;;
    *) echo "usage: $0 [--ci] [--arm64]" >&2; exit 2 ;;
  esac
done

# The build from source: the compiler, make and python3 for node-gyp, and the image libraries, the
# second column of their list.
packages=(g++ make python3 pkg-config)
libraries=()
while IFS=$'\t' read -r module debian _; do
  case "$module" in '' | '#'*) continue ;; esac
  case " ${libraries[*]} " in *" $debian "*) ;; *) libraries+=("$debian") ;; esac
done <"$(dirname "$0")/../install/libraries.tsv"
packages+=("${libraries[@]}")
# The tests: the engine's native suite (CMake, GoogleTest), Debian's chromium, which the HTML
# report's test drives (playwright-core brings no browser of its own), and PostgreSQL 15, whose
# servers the catalogue's tests start as clusters of their own.
packages+=(cmake libgtest-dev chromium postgresql)
if "$ci"; then
  # Hostile input: the sanitizer build (clang, its ASan/UBSan runtimes), memcheck and strace.
  packages+=(clang libclang-rt-14-dev ninja-build valgrind strace)
fi
if "$arm64"; then
  # The cross compiler and the arm64 builds of the same libraries' development files, which
  # dpkg installs beside the machine's own once it knows the architecture; then qemu and the
  # arm64 glibc, libstdc++ and libatomic that Node.js for arm64 runs on under it.
  if ! dpkg --print-foreign-architectures | grep -qx arm64 && [ "$(dpkg --print-architecture)" != arm64 ]; then
    echo "Adding the architecture arm64"
    dpkg --add-architecture arm64
  fi
  packages+=(g++-aarch64-linux-gnu qemu-user-static libc6-arm64-cross libstdc++6-arm64-cross libatomic1-arm64-cross)
  # A package Debian does not mark Multi-Arch: same would replace the machine's own; it is unpacked
  # instead, with the packages of its own version it depends on (its shared library), into
  # build-arm64/debian/, where scripts/cross-arm64.js looks.
  if ! apt-cache show --no-all-versions "${libraries[0]}:arm64" >/dev/null 2>&1; then apt-get update; updated=true; fi
  for library in "${libraries[@]}"; do
    if apt-cache show --no-all-versions "$library:arm64" | grep -x 'Multi-Arch: same' >/dev/null; then
      packages+=("$library:arm64")
    else
      unpacked+=("$library")
      for dependency in $(apt-cache show --no-all-versions "$library:arm64" | sed -n 's/^Depends: //p' | tr ',' '\n' |
        sed -n 's/^ *\([a-z0-9.+-]*\) *(= .*/\1/p'); do
        unpacked+=("$dependency")
      done
    fi
  done
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "$updated" || apt-get update
  updated=true
  apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi

# Each unpacked package's files are listed in .packages/NAME.list and its version in
# .packages/NAME.version, for the bundler's licence lookup; the .pc files' prefix is the folder's.
if [ "${#unpacked[@]}" -gt 0 ]; then
  root="$(cd "$(dirname "$0")/.." && pwd)/build-arm64/debian"
  mkdir -p "$root/.packages"
  for package in "${unpacked[@]}"; do
    version="$(apt-cache show --no-all-versions "$package:arm64" | sed -n 's/^Version: //p')"
    [ "$(cat "$root/.packages/$package.version" 2>/dev/null)" = "$version" ] && continue
    echo "Unpacking $package:arm64 $version into $root"
    "$updated" || apt-get update
    updated=true
    download="$(mktemp -d)"
    chmod 755 "$download"  # apt-get download writes as _apt
    (cd "$download" && apt-get download "$package:arm64=$version" </dev/null)
    dpkg-deb -X "$download"/*.deb "$root" >"$root/.packages/$package.list"
    rm -rf "$download"
    echo "$version" >"$root/.packages/$package.version"
  done
  for pc in "$root"/usr/lib/aarch64-linux-gnu/pkgconfig/*.pc; do
    [ -e "$pc" ] && sed -i "s|^prefix=/usr\$|prefix=$root/usr|" "$pc"
  done
fi
