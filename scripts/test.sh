#!/usr/bin/env bash
# Sets up, builds and runs every test three ways: plain; under AddressSanitizer
# with UndefinedBehaviorSanitizer; and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

run_tests() {
  local build_dir=$1
  shift
  (cd "$build_dir" && ctest --output-on-failure --parallel "$(nproc)" "$@")
}

echo "== plain build"
scripts/build.sh build
run_tests build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests build-asan

echo "== ThreadSanitizer (concurrency tests)"
scripts/build.sh build-tsan thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build-tsan -L concurrency
