#!/usr/bin/env bash
# Sets everything up and runs every test: the unit and integration suites under AddressSanitizer
# and UndefinedBehaviorSanitizer, then a few seconds of each fuzz target (clang, own build tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${QV_FUZZ_SECONDS:-5}

echo "== build (ASan + UBSan)"
# -g1 keeps the line tables sanitizer reports need and builds much faster than full debug info.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DQV_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"

echo "== tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most of the long tests (devices in namespaces, timers) wait rather than compute, so more of them
# run at once than there are cores; the ones that run several devices take several slots each.
test_jobs=$((jobs * 3 > 6 ? jobs * 3 : 6))
ctest --test-dir build/asan --output-on-failure -j "$test_jobs"

# The ThreadSanitizer stage builds a third tree for the threaded foundation pieces. It is for work
# on threads (QV_TSAN=1): with the engine, service and app suites the default run must stay within
# CI's time on two cores.
if [ "${QV_TSAN:-0}" = 1 ]; then
  echo "== ThreadSanitizer (timers, event notifier)"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DQV_TSAN=ON >/dev/null
  cmake --build build/tsan -j "$jobs" --target foundation_tests
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} build/tsan/core/foundation/foundation_tests \
    --gtest_filter='OsTimerTest.*:EventNotifierTest.*'
fi

echo "== fuzz (clang, ${fuzz_seconds}s per target)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_FUZZ=ON -DQV_TESTS=OFF >/dev/null
# Only the fuzz targets: each is compiled with the few core sources it exercises.
mapfile -t fuzzers < <(grep -v '^$' build/fuzz/fuzzers.txt)
cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]}"
while read -r fuzzer; do
  [ -n "$fuzzer" ] || continue
  corpus="build/fuzz/corpus/$fuzzer"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/$fuzzer" ] && seeds=("tests/fuzz/$fuzzer")
  echo "-- $fuzzer"
  "build/fuzz/$(find build/fuzz -name "$fuzzer" -type f -perm -u+x -printf '%P\n' | head -1)" \
    -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>&1 | tail -3
done < <(printf '%s\n' "${fuzzers[@]}")

echo "== all tests passed"
