#!/usr/bin/env bash
# Measures printJSON throughput on a generated ~30 MB answer.
# Usage: bench/json_reindent.sh [build-dir] [size-MB] [runs]
# The build directory must be a Release build (the default of scripts/build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=${1:-$src/build}
cmake --build "$build" --target yav_json -j2 >/dev/null
bin=$build/bench_json_reindent
"${CXX:-g++}" -std=c++20 -O2 -DNDEBUG -I"$src/src" "$here/json_reindent.cc" \
  "$build/libyav_json.a" "$build/libyav_base.a" -o "$bin"
"$bin" "${2:-30}" "${3:-10}"
