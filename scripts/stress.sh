#!/usr/bin/env bash
# Runs test cases many times in a row on two cores with a busy loop on them, as a loaded CI
# machine runs them, to find waits that hold only on an idle machine. ctest stops at the first
# failing run and prints its output.
#
#   scripts/stress.sh tsan [REPEATS] [REGEX]  the ThreadSanitizer suites of scripts/test.sh (or
#                                              those of them REGEX names), from build/tsan
#   scripts/stress.sh asan REPEATS REGEX       the cases REGEX names, from build/asan
#
# REPEATS defaults to 20. Both trees are built as scripts/test.sh builds them; this script builds
# nothing. QV_STRESS_CORES (default 0,1) are the two cores; QV_STRESS_JOBS (default 6, what the
# test command runs at once on two cores) the cases that run side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tree=${1:?tsan or asan}
repeats=${2:-20}
regex=${3:-}
cores=${QV_STRESS_CORES:-0,1}
jobs=${QV_STRESS_JOBS:-6}
run=(ctest --output-on-failure -j "$jobs" --repeat "until-fail:$repeats")
case "$tree" in
  tsan)
    source scripts/tsan_suites.sh
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
    # The same fixed memory layout as the test command (scripts/test.sh says why).
    run=(setarch "$(uname -m)" -R "${run[@]}" --test-dir build/tsan -R "${regex:-$tsan_regex}"
      -E "$tsan_exclude")
    ;;
  asan)
    [ -n "$regex" ] || { echo "asan needs a REGEX of the cases to repeat" >&2; exit 2; }
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    run+=(--test-dir build/asan -R "$regex")
    ;;
  *)
    echo "usage: $0 tsan|asan [REPEATS] [REGEX]" >&2
    exit 2
    ;;
esac

taskset -c "$cores" bash -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT
taskset -c "$cores" "${run[@]}"
