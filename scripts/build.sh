#!/usr/bin/env bash
# Configures and builds into a build directory.
#   scripts/build.sh [build-dir] [sanitize: address|thread]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
sanitize=${2:-}
build_type=RelWithDebInfo
[ -n "$sanitize" ] && build_type=Debug
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DAPPSERVER_SANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
