#!/usr/bin/env bash
# Sets up, cross-builds and runs the Windows tests under Wine, in stages with
# time budgets for CI's machine (2 cores), as scripts/test.sh does for Linux
# (scripts/stages.sh). Its set-up adds the i386 architecture to the machine,
# for Wine's 32-bit side, which is why the Linux test command leaves it out.
# Every test runs in a network namespace, Wine prefix and wineserver of its
# own (tests/support/Wine.Test.sh), copied from a prefix booted once.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/stages.sh

build_dir=build-win32

# Boots the tree's Wine prefix once, before the tests copy it, and runs one
# program in a namespace of its own the way each test will.
boot_wine() {
  sh tests/support/Wine.Test.sh "$PWD/$build_dir/wine-prefix" "$PWD/$build_dir/bin" cmd /c exit 0
}

# Budgets are about twice what each stage took with two CPUs (taskset -c 0,1),
# the set-up on a fresh machine: the whole leg stays within 15 minutes.
stage "Windows set-up" 4 scripts/setup.sh --windows
stage "Windows cross-build" 6 scripts/build-windows.sh "$build_dir"
stage "Wine prefix" 1 boot_wine
stage "Windows, every test under Wine" 4 run_tests "$build_dir"

stage_summary
