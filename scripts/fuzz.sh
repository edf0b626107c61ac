#!/usr/bin/env bash
# Builds the fuzz tree and runs every libFuzzer harness of fuzz/ for the given
# time, as many at once as this process may use CPUs (its affinity mask), the
# rest in later waves. Each harness starts from a scratch copy of its seed
# corpus, so nothing is written into the checkout. Prints the executions of
# each harness; on a finding it prints the reproducer as base64 and the
# crash log, and fails.
#   scripts/fuzz.sh [seconds per harness, default 60]
#   APPSERVER_FUZZ_BUILD_DIR  the fuzz tree (default build-fuzz)
# The tree is built with clang 14 (which ships libFuzzer), every library
# instrumented for coverage with AddressSanitizer and UBSan, and without
# NDEBUG, so that the assertions of Boost (Beast's parser among them) hold.
# A reproducer runs again with: build-fuzz/fuzz/fuzz-<harness> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build_dir=${APPSERVER_FUZZ_BUILD_DIR:-build-fuzz}
harnesses=(http-connection json-reader rest-arguments tunnel-envelope session-header)

# Seed corpora beyond fuzz/corpus/<harness>/.
declare -A extra_seeds=([json-reader]=tests/data/json)

scripts/setup.sh clang-14 libclang-rt-14-dev

if [ ! -f "$build_dir/build.ninja" ]; then
  instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DAPPSERVER_FUZZERS=ON \
    -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g" -DCMAKE_CXX_FLAGS="$instrument" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$build_dir" --parallel "$(nproc)" --target fuzzers

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs one harness in $scratch/<harness>/; libFuzzer's exit code goes to rc there.
run_harness() {
  local harness=$1 work=$scratch/$1
  mkdir -p "$work/corpus"
  cp fuzz/corpus/"$harness"/* "$work/corpus/"
  if [ -n "${extra_seeds[$harness]:-}" ]; then cp "${extra_seeds[$harness]}"/* "$work/corpus/"; fi
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build_dir/fuzz/fuzz-$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1 && echo 0 >"$work/rc" ||
    echo $? >"$work/rc"
}

cpus=$(nproc)
echo "== fuzzing ${#harnesses[@]} harnesses for ${seconds}s each, $cpus at a time"
for harness in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cpus" ]; do wait -n || true; done
  run_harness "$harness" &
done
wait

failed=0
printf '%-18s %12s %10s %8s  %s\n' harness executions exec/s corpus result
for harness in "${harnesses[@]}"; do
  work=$scratch/$harness
  status=$(cat "$work/rc")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
  corpus=$(find "$work/corpus" -type f | wc -l)
  findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \))
  result=ok
  if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
    result="FINDING (exit $status)"
    failed=1
  fi
  printf '%-18s %12s %10s %8s  %s\n' "$harness" "${executions:-?}" "${rate:-?}" "$corpus" "$result"
done

for harness in "${harnesses[@]}"; do
  work=$scratch/$harness
  findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \))
  if ! grep -q '^stat::number_of_executed_units' "$work/log" || [ -n "$findings" ]; then
    echo "== $harness: crash log"
    tail -n 120 "$work/log"
    for file in $findings; do
      echo "== $harness: reproducer $(basename "$file"), base64 (base64 -d > input; $build_dir/fuzz/fuzz-$harness input)"
      base64 -w 76 "$file"
    done
  fi
done
[ "$failed" -eq 0 ] || { echo "The fuzzers found inputs that break an invariant." >&2; exit 1; }
