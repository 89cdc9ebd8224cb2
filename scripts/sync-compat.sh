#!/usr/bin/env bash
# Replaces test/fixtures/compat's images and expected.tsv with those of the folder given,
# keeping this project's README. Run it when the upstream fixtures change, then commit the
# difference it leaves. The upstream folder synthetic/special is kept here as synthetic/edge.
set -euo pipefail
if [ $# -ne 1 ] || [ ! -f "$1/expected.tsv" ] || [ ! -d "$1/images" ]; then
  echo "usage: $0 DIR   (DIR holds expected.tsv and images/)" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
dest="$(cd "$(dirname "$0")/.." && pwd)/test/fixtures/compat"
rm -rf "$dest/images"
cp -R "$src/images" "$dest/images"
cp "$src/expected.tsv" "$dest/expected.tsv"
chmod -R u+w "$dest"
if [ -d "$dest/images/synthetic/special" ]; then
  mv "$dest/images/synthetic/special" "$dest/images/synthetic/edge"
  sed -i 's#^synthetic/special/#synthetic/edge/#' "$dest/expected.tsv"
fi
