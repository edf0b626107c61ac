#!/usr/bin/env bash
# Sets up, builds and runs the tests in three stages: a Release tree with
# every test; AddressSanitizer with UndefinedBehaviorSanitizer and every
# test; ThreadSanitizer with just the concurrency tests. Each stage has a
# time budget for CI's machine (2 cores), with room left in CI's 90 minutes
# for what else runs there (scripts/stages.sh: each stage's time is printed,
# and one over its budget fails the run under APPSERVER_ENFORCE_BUDGETS).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/stages.sh

# The set-up installs Chromium, so here the browser test fails without it
# instead of skipping.
export APPSERVER_REQUIRE_BROWSER=1

release() {
  scripts/build.sh build
  run_tests build -LE systemd
}

# The .deb of the Release tree, installed and run under a real systemd in a
# container (label systemd), which must not skip here.
service_under_systemd() {
  APPSERVER_REQUIRE_SYSTEMD=1 run_tests build -L systemd
}

# Without the browser test (label browser): it checks what a browser lets a
# page read, which no sanitizer changes, and Chromium would only slow the stage.
# Without the install and systemd tests (labels install, systemd) too: they
# try the install and the .deb, which ship Release builds, not sanitizer ones.
address_sanitizer() {
  scripts/build.sh build-asan address
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests build-asan -LE 'browser|install|systemd'
}

thread_sanitizer() {
  scripts/build.sh build-tsan thread concurrency-tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build-tsan -L concurrency
}

# Budgets are about one and a half to twice what each stage took on a busy
# 2-core machine (set-up: a fresh machine's installs, Chromium and Qt among
# them); together they leave CI 33 minutes for its other legs.
stage "set-up" 15 scripts/setup.sh
stage "Release, every test" 12 release
stage "the service under a real systemd" 5 service_under_systemd
stage "AddressSanitizer + UBSan, every test" 15 address_sanitizer
stage "ThreadSanitizer, concurrency tests" 10 thread_sanitizer

stage_summary
