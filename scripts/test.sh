#!/usr/bin/env bash
# Sets everything up and runs every test: a format check, the unit and integration suites under
# AddressSanitizer and UndefinedBehaviorSanitizer (with every benchmark built, not run), the
# threaded suites under ThreadSanitizer, then a few seconds of each fuzz target, each in a clang
# build tree of its own. Every build treats warnings as errors. The summary at the end names the
# skipped tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${QV_FUZZ_SECONDS:-5}
logs=build/test-logs
mkdir -p "$logs"

echo "== format (clang-format-14)"
# First, so that a drifting file fails the run in seconds rather than after the builds.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
else
  find app bench core schema tests tools \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format-14 --dry-run -Werror
fi

# -g1 keeps the line tables sanitizer reports need and builds much faster than full debug info;
# precompiled third-party headers (QV_PCH) spare every file the protobuf, ZeroMQ, GoogleTest and
# Qt headers; batches of files compiled as one (CMAKE_UNITY_BUILD, cmake/unity_build.cmake) take
# a third less time than the files one by one.
tree_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQV_WERROR=ON
  -DQV_PCH=ON -DCMAKE_UNITY_BUILD=ON)
# The sanitizer trees are built with clang: it loads a precompiled header lazily, which makes these
# trees several times faster to build than with gcc (on two cores the gcc tree alone takes most of
# CI's time). The product's own build (scripts/run.sh) is gcc's. A tree configured earlier with
# another compiler starts again from scratch.
export CC=clang CXX=clang++
for tree in build/asan build/tsan; do
  cache="$tree/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$cache"; then
    rm -rf "$tree"
  fi
done

echo "== build (ASan + UBSan, with the benchmarks)"
cmake -S . -B build/asan "${tree_flags[@]}" -DQV_SANITIZE=ON -DQV_BENCH=ON >/dev/null
cmake --build build/asan -j "$jobs"
# A configure with the same options must leave ninja nothing to do: scripts/run.sh configures on
# every run, and a command line that changed between two configures rebuilt the whole tree.
cmake -S . -B build/asan "${tree_flags[@]}" -DQV_SANITIZE=ON -DQV_BENCH=ON >/dev/null
if ! ninja -C build/asan -n | grep -q '^ninja: no work to do'; then
  echo "a second configure with the same options changed the build:"
  ninja -C build/asan -n -d explain 2>&1 | head -20
  exit 1
fi

# The ThreadSanitizer and fuzz trees are built while the ASan/UBSan tests run, at the lowest CPU
# priority: most of those tests wait on devices and timers, and the compilers take only the time
# they leave idle, so a test never waits for a compiler. Their output is shown if they fail.
setarch_r=(setarch "$(uname -m)" -R)
later_builds() {
  # setarch -R (here and below: the build lists each binary's cases by running it): this
  # ThreadSanitizer's fixed memory layout fails under the widest address randomisation some
  # kernels use (vm.mmap_rnd_bits=32); without randomisation it works on every kernel.
  cmake -S . -B build/tsan "${tree_flags[@]}" -DQV_TSAN=ON >/dev/null
  "${setarch_r[@]}" cmake --build build/tsan -j "$jobs" --target foundation_tests store_tests \
    transfer_tests sync_tests service_tests shell_tests
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_WERROR=ON >/dev/null
  # The fuzz targets are each compiled with the few core sources they exercise.
  mapfile -t fuzzers < <(grep -v '^$' build/fuzz/fuzzers.txt)
  cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]}"
}
echo "== building the ThreadSanitizer and fuzz trees beside the tests ($logs/later-builds.log)"
# In a process group of its own, so that a step failing below ends the builds with the script.
setsid nice -n 19 bash -c "set -euo pipefail; $(declare -p tree_flags setarch_r jobs)
  $(declare -f later_builds); later_builds" >"$logs/later-builds.log" 2>&1 &
later_pid=$!
trap 'kill -- "-$later_pid" "$later_pid" 2>/dev/null || true' EXIT

echo "== tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most of the long tests (devices in namespaces, timers) wait rather than compute, so more of them
# run at once than there are cores; the ones that run several devices take several slots each,
# and they start first (their COST), while the short cases fill the slots they leave.
test_jobs=$((jobs * 3 > 6 ? jobs * 3 : 6))
ctest --test-dir build/asan --output-on-failure -j "$test_jobs" | tee "$logs/asan.log"

echo "== ThreadSanitizer and fuzz builds"
if ! wait "$later_pid"; then
  cat "$logs/later-builds.log"
  echo "the ThreadSanitizer or fuzz build failed"
  exit 1
fi
trap - EXIT
tail -1 "$logs/later-builds.log"

# The threaded parts under ThreadSanitizer (its clang build of the whole core also checks the lock
# annotations): the timers, the event notifier, the worker base and ZeroMQ wrappers, the query
# cache, the transfer server and its monitors, the refresh and sync workers, the asker of a
# waiting tree's copy, the router, its snapshot of known addresses and the service's workers, and
# the desktop bridge over the real core. The tree builds only the test binaries these suites are
# in, each from only the test files that hold them (THREADED in their CMakeLists.txt).
echo "== ThreadSanitizer (threaded suites)"
# tsan_regex and tsan_exclude: which suites run, and the cases left to the ASan run.
source scripts/tsan_suites.sh
# The clone may sit in a folder only root can enter: a case that reruns its binary as another
# user gives that run a copy of this file (tests/support/unprivileged_self.h).
tsan_options=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp
TSAN_OPTIONS=${TSAN_OPTIONS:-$tsan_options} \
  "${setarch_r[@]}" ctest --test-dir build/tsan --output-on-failure -j "$test_jobs" \
  -R "$tsan_regex" -E "$tsan_exclude" | tee "$logs/tsan.log"

echo "== fuzz (clang, ${fuzz_seconds}s per target, $jobs at once)"
# Each target runs on one core: as many run at once as there are cores, each writing to a log of
# its own, shown in turn; a target that fails fails the run.
mapfile -t fuzzers < <(grep -v '^$' build/fuzz/fuzzers.txt)
run_fuzzer() {
  local fuzzer=$1 corpus="build/fuzz/corpus/$1" seeds=()
  mkdir -p "$corpus"
  [ -d "tests/fuzz/$fuzzer" ] && seeds=("tests/fuzz/$fuzzer")
  "build/fuzz/$(find build/fuzz -name "$fuzzer" -type f -perm -u+x -printf '%P\n' | head -1)" \
    -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" \
    >"$logs/fuzz-$fuzzer.log" 2>&1
}
export -f run_fuzzer
export fuzz_seconds logs
fuzz_failed=0
printf '%s\n' "${fuzzers[@]}" | xargs -P "$jobs" -I{} bash -c 'run_fuzzer "$1"' _ {} || fuzz_failed=1
for fuzzer in "${fuzzers[@]}"; do
  echo "-- $fuzzer"
  tail -3 "$logs/fuzz-$fuzzer.log"
done
if [ "$fuzz_failed" != 0 ]; then
  echo "a fuzz target failed"
  exit 1
fi

# ctest counts a skipped test as passed; name each with the reason its test gave
# (GTEST_SKIP's message, from the full output ctest keeps in LastTest.log).
skipped_tests() {
  local tree=$1
  awk -v tree="$tree" '
    /:[0-9]+: Skipped$/ { reason = ""; collecting = 1; next }
    collecting && /^\[  SKIPPED \] / {
      name = $4
      printf "  %s %s: %s\n", tree, name, (reason == "" ? "(no reason given)" : reason)
      collecting = 0; next
    }
    collecting && NF { reason = (reason == "" ? $0 : reason " " $0) }
  ' "build/$tree/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u
}
skips=$( (skipped_tests asan; skipped_tests tsan) | sed '/^$/d')
if [ -n "$skips" ]; then
  echo "== skipped tests ($(printf '%s\n' "$skips" | wc -l))"
  printf '%s\n' "$skips"
else
  echo "== no test skipped"
fi
echo "== all tests passed"
