#!/bin/sh
# Renders the service manager window, with the example packages loaded, to
# docs/manager-window.png. Usage: scripts/render-manager-window.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target RenderManagerWindow
mkdir -p "$root/docs"
QT_QPA_PLATFORM=offscreen "$build/tests/RenderManagerWindow" "$root/docs/manager-window.png"
echo "wrote $root/docs/manager-window.png"
