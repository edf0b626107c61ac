#!/usr/bin/env bash
# Configures and builds into a build directory: a Release tree, or a Debug
# one with sanitizers. Without targets it builds everything, tests included
# unless APPSERVER_BUILD_TESTS=OFF (scripts/run.sh: what ships alone).
#   scripts/build.sh [build-dir] [sanitize: address|thread] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
sanitize=${2:-}
shift $(($# < 2 ? $# : 2))
build_type=Release
[ -n "$sanitize" ] && build_type=Debug
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DAPPSERVER_SANITIZE="$sanitize" \
  -DBUILD_TESTING="${APPSERVER_BUILD_TESTS:-ON}" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}"
