#!/usr/bin/env bash
# Builds yav once more from the committed sources, copied to another
# directory, without the compiler cache, and compares the executable with an
# earlier build of the same commit and settings: a release is reproducible
# only if the two are the same bytes.
#
#   tests/release/reproducible.sh EXECUTABLE [CMAKE_OPTION...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 EXECUTABLE [CMAKE_OPTION...]" >&2; exit 2; }
reference=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/yav-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
(cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$work/src")
# Options naming files of the source tree name them in the copy.
args=()
for arg in "$@"; do args+=("${arg//"$root"/"$work/src"}"); done
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DYAV_TESTS=OFF -DYAV_SERVER=OFF \
  "${args[@]}" >/dev/null
CCACHE_DISABLE=1 cmake --build "$work/build" --target yav -j "$(nproc)" >/dev/null
if cmp "$reference" "$work/build/yav"; then
  echo "reproducible: $reference ($(sha256sum <"$reference" | cut -c1-16)…)"
else
  echo "not reproducible: $reference differs from a second build in $work" >&2
  exit 1
fi
