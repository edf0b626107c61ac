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

# The first test to run boots the tree's Wine prefix, which the others then
# copy: the smallest test does it alone, so that the boot has its own time.
boot_wine() {
  run_tests "$build_dir" -R '^ContractsTest$'
}

# What ships stays small: bin/ under 10 MB (stripped, it is 7.5), and the
# installer built from it installs, serves and uninstalls under Wine.
installer_tests() {
  local size
  size=$(du -sb "$build_dir/bin" | cut -f1)
  echo "$build_dir/bin: $size bytes"
  if [ "$size" -ge $((10 * 1024 * 1024)) ]; then
    echo "$build_dir/bin holds $size bytes, 10 MB or more: are its binaries stripped?" >&2
    return 1
  fi
  run_tests "$build_dir" -L installer
}

# Measured with two CPUs (taskset -c 0,1): the set-up on a fresh machine about
# 1.5 minutes, the build 3 to 4 (almost 7 on a busy machine), the prefix 0.2
# to 0.5, the tests 1 to 1.5 and the installer's test under 0.2. The budgets
# leave room over that and together hold the whole leg to 19 minutes.
stage "Windows set-up" 3 scripts/setup.sh --windows
stage "Windows cross-build" 10 scripts/build-windows.sh "$build_dir"
stage "Wine prefix" 1 boot_wine
stage "Windows, every test under Wine" 4 run_tests "$build_dir" -LE installer
stage "Windows installer under Wine" 1 installer_tests

stage_summary
