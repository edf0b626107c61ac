#!/bin/sh
# Renders the service manager window, with the example packages loaded:
# the Qt window to docs/manager-window.png, or with --windows the Win32
# window, under Wine on an X display of its own, to
# docs/manager-window-win32.png.
# Usage: scripts/render-manager-window.sh [--windows] [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root/docs"
if [ "${1:-}" = --windows ]; then
  build=$(realpath -m "${2:-"$root/build-win32"}")
  image=$root/docs/manager-window-win32.png
  "$root/scripts/build-windows.sh" "$build" RenderManagerWindow
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # The test runner's Wine: a prefix, a wineserver and a display of its own.
  APPSERVER_TEST_DISPLAY=1 sh "$root/tests/support/Wine.Test.sh" "$build" "$build/tests/RenderManagerWindow.exe" \
    "$scratch/window.bmp"
  convert "$scratch/window.bmp" "$image"
else
  build=${1:-"$root/build"}
  image=$root/docs/manager-window.png
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja
  cmake --build "$build" --target RenderManagerWindow
  QT_QPA_PLATFORM=offscreen "$build/tests/RenderManagerWindow" "$image"
fi
echo "wrote $image"
