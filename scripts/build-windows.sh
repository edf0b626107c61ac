#!/usr/bin/env bash
# Cross-builds the 32-bit Windows executable with mingw-w64 into <dir>/bin:
# appserver-host.exe, appserver-catalog.exe, the framework DLL, the example
# packages (*.sm.catalog.dll) and every DLL they need, without their debug
# sections (the unstripped files go to <dir>/debug); and the installer made
# from them with NSIS, <dir>/appserver-host-setup.exe. Installs what is
# missing first (scripts/setup.sh --windows). Without targets it builds
# everything, tests included.
#   scripts/build-windows.sh [build-dir] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath -m "${1:-build-win32}")
shift $(($# < 1 ? $# : 1))
toolchain=$PWD/cmake/Toolchain.Mingw.i686.cmake

scripts/setup.sh --windows

# Debian ships GoogleTest as source only for other targets: build it once
# per build tree with the cross compiler.
gtest=$build_dir/googletest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "Building GoogleTest for Windows into $gtest"
  cmake -S /usr/src/googletest -B "$build_dir/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$build_dir/googletest-build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
  cmake --install "$build_dir/googletest-build" >/dev/null
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DGTest_DIR="$gtest/lib/cmake/GTest" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
