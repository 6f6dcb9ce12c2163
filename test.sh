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

# The end-to-end tests take turns in one namespace: each holds the Firefox
# lock and the fixed ports. As root they are dealt out to groups, each in
# network and process namespaces of its own (tools/isolated.sh), where a
# group's Firefox and ports meet no other's; a group runs its tests one at a
# time. The longest known tests are dealt first, to the emptiest group.
# Groups: VANTLE_E2E_GROUPS, default nproc but at most 4 Firefoxes at once.
e2e_tests() {
  local groups=${VANTLE_E2E_GROUPS:-$((jobs < 4 ? jobs : 4))}
  if [ "$(id -u)" -ne 0 ] || [ "$groups" -le 1 ]; then
    (cd build && ctest --output-on-failure -j"$jobs" -L e2e)
    return
  fi
  local lists
  mapfile -t lists < <(cd build && ctest -N -L e2e | python3 -c '
import re, sys
groups = int(sys.argv[1])
cost = {}
try:
    for line in open("Testing/Temporary/CTestCostData.txt"):
        if line.strip() == "---":
            break
        name, _, seconds = line.split()
        cost[name] = float(seconds)
except (OSError, ValueError):
    pass
tests = [m.groups() for m in re.finditer(r"Test +#(\d+): (\S+)", sys.stdin.read())]
tests.sort(key=lambda t: -cost.get(t[1], 0))
dealt = [[] for _ in range(groups)]
load = [0.0] * groups
for number, name in tests:
    g = min(range(groups), key=lambda i: (load[i], len(dealt[i])))
    dealt[g].append(number)
    load[g] += cost.get(name, 0)
for numbers in dealt:
    if numbers:
        print(",".join(numbers))
' "$groups")
  local g pids=() status=0
  for g in "${!lists[@]}"; do
    local first=${lists[g]%%,*}
    mkdir -p build/Testing
    (cd build && "$here/tools/isolated.sh" ctest --output-on-failure -I "$first,$first,1,${lists[g]}" \
      >"Testing/e2e-group-$g.log" 2>&1) &
    pids+=($!)
  done
  for g in "${!pids[@]}"; do
    wait "${pids[g]}" || status=1
    echo "-- group $((g + 1)) of ${#pids[@]}"
    cat "build/Testing/e2e-group-$g.log"
  done
  return $status
}

status=0
# Units first, all at once; then the end-to-end tests.
phase "unit tests" bash -c 'cd build && ctest --output-on-failure -j"$1" -LE e2e' _ "$jobs" || status=1
phase "end-to-end tests" e2e_tests || status=1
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
