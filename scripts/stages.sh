# shellcheck shell=bash
# Stages with a time budget, for the test scripts (sourced): each stage's time
# is printed as it ends and again in a summary; a stage over its budget fails
# the run when APPSERVER_ENFORCE_BUDGETS is set, as .ci/run sets it, and is
# only reported otherwise. Budgets are for CI's machine (2 cores).
#   stage <name> <budget in minutes> <command...>   (repeated)
#   stage_summary                                    (last)
#   run_tests <build-dir> [ctest arguments...]       a tree's tests, in parallel

stage_lines=()
stage_over_budget=0

stage() {
  local name=$1 budget=$2
  shift 2
  echo "== $name (budget $budget min)"
  local start=$SECONDS
  "$@"
  local elapsed=$((SECONDS - start))
  local line
  line=$(printf '%-44s %3dm%02ds of %2d min' "$name" $((elapsed / 60)) $((elapsed % 60)) "$budget")
  if [ "$elapsed" -gt $((budget * 60)) ]; then
    line+="  OVER BUDGET"
    stage_over_budget=1
  fi
  echo "== $line"
  stage_lines+=("$line")
}

stage_summary() {
  echo "== stage times on $(nproc) CPUs, $((SECONDS / 60))m$(printf %02d $((SECONDS % 60)))s in all"
  printf '   %s\n' "${stage_lines[@]}"
  if [ "$stage_over_budget" -ne 0 ] && [ -n "${APPSERVER_ENFORCE_BUDGETS:-}" ]; then
    echo "A stage ran over its budget." >&2
    exit 1
  fi
}

run_tests() {
  local build_dir=$1
  shift
  (cd "$build_dir" && ctest --output-on-failure --parallel "$(nproc)" "$@")
}
