#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: C++ units, the
# extension's JavaScript, end-to-end with the real Firefox, the sanitizer
# build and short fuzzing runs. Ends with the time each phase took.
#
# Environment: VANTLE_SKIP_SANITIZE=1, VANTLE_SKIP_FUZZ=1 leave those out;
# FUZZ_SECONDS sets the fuzzing runs' length (tools/fuzz.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
jobs=$(nproc)

times=()
passed=0
failed=0
# phase NAME CMD...: runs CMD, notes its time and whether it passed.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  times+=("$(printf '%-24s %5ds%s' "$name" $((SECONDS - start)) "$([ $status -eq 0 ] || echo '  FAILED')")")
  if [ $status -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  return $status
}

# Setting up must work before anything else can run.
phase "install" tools/deps.sh test
phase "configure Release" tools/build.sh --configure build \
  -DVANTLE_TESTS=ON -DVANTLE_BENCH=ON -DVANTLE_E2E=ON
phase "build Release" tools/build.sh build

status=0
# Units first, all at once; then the end-to-end tests, which take turns
# (each holds the Firefox lock).
phase "unit tests" bash -c 'cd build && ctest --output-on-failure -j"$1" -LE e2e' _ "$jobs" || status=1
phase "end-to-end tests" bash -c 'cd build && ctest --output-on-failure -j"$1" -L e2e' _ "$jobs" || status=1
# Test files run side by side: several mostly wait on timers.
phase "extension tests" bash -c \
  'cd webext && node --test --test-concurrency="$1" --test-reporter=spec test/' _ "$jobs" || status=1

# One clang build serves the sanitizer tests and the fuzzers: every unit and
# its tests under ASan + UBSan with libFuzzer's coverage, no benchmarks and
# no end-to-end binaries (those run above).
sanitize=0
[ "${VANTLE_SKIP_SANITIZE:-0}" = 1 ] || sanitize=1
fuzz=0
[ "${VANTLE_SKIP_FUZZ:-0}" = 1 ] || fuzz=1
if [ $sanitize = 1 ]; then
  if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang' build-asan/CMakeCache.txt; then
    echo "build-asan/ was made with another compiler: configuring it anew"
    rm -rf build-asan
  fi
  if phase "configure sanitizer" tools/build.sh --configure build-asan \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVANTLE_SANITIZE=ON -DVANTLE_FUZZ=ON -DVANTLE_TESTS=ON -DVANTLE_E2E=OFF -DVANTLE_BENCH=OFF &&
     phase "build sanitizer" tools/build.sh build-asan; then
    phase "sanitizer unit tests" bash -c 'cd build-asan && ctest --output-on-failure -j"$1" -LE e2e' _ "$jobs" || status=1
    if [ $fuzz = 1 ]; then
      phase "fuzzing" env FUZZ_BUILD_DIR=build-asan tools/fuzz.sh || status=1
    fi
  else
    status=1
  fi
elif [ $fuzz = 1 ]; then
  phase "fuzz build and runs" tools/fuzz.sh || status=1
fi

echo "== Times (${jobs} cores, load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  %s\n' "${times[@]}"
echo "phases: $passed passed, $failed failed"

# Each test ends the Firefox it started, and a Firefox ends with the Vantle
# that launched it, so nothing is left to sweep here: a broad match would end
# other people's runs on a shared machine.
exit $status
