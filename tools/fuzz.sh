#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each one for
# FUZZ_SECONDS seconds (default 30), FUZZ_JOBS of them at a time. Fails if
# any of them finds a crash, leak, undefined behaviour or broken invariant;
# the input that did it is left in <build>/artifacts/<name>/.
#
#   tools/fuzz.sh                          # all fuzzers, 30 s each
#   FUZZ_SECONDS=300 tools/fuzz.sh key_decoder_fuzzer
#
# Environment: FUZZ_SECONDS, FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS
# (parallel build jobs and fuzzers run at once, default nproc). A build
# directory already configured with VANTLE_FUZZ (./test.sh's build-asan,
# which also has the tests) is built and used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
# Undefined behaviour counts as a crash, not a warning to scroll past.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

if ! grep -qs '^VANTLE_FUZZ:BOOL=ON$' "$dir/CMakeCache.txt"; then
  generator=()
  [ ! -f "$dir/CMakeCache.txt" ] && ninja --version >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTLE_FUZZ=ON -DVANTLE_TESTS=OFF -DVANTLE_BENCH=OFF >/dev/null
fi
cmake --build "$dir" --target vantle_fuzzers -j"$jobs"

if [ $# -gt 0 ]; then
  names=("$@")
else
  mapfile -t names < <(grep -v '^$' "$dir/fuzz/fuzzers.txt")
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzzers" >&2
  exit 1
fi

for name in "${names[@]}"; do
  [ -x "$dir/fuzz/$name" ] || { echo "no fuzzer $name in $dir/fuzz" >&2; exit 1; }
done

# One fuzzer: its output goes to a log, its exit status to <log>.status.
fuzz_one() {
  local name=$1 log=$2
  # New inputs go to a work corpus in the build directory; the committed
  # seed corpus is only read.
  local work="$dir/corpus/$name" artifacts="$dir/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  local status=0
  "$dir/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}

logs="$dir/fuzz-logs"
mkdir -p "$logs"
echo "== ${#names[@]} fuzzers, ${seconds}s each, $jobs at a time"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$logs/$name.log.status"
  fuzz_one "$name" "$logs/$name.log" &
done
wait

failed=()
for name in "${names[@]}"; do
  log="$logs/$name.log"
  if [ "$(cat "$log.status" 2>/dev/null)" = 0 ]; then
    echo "== $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{print $2}') runs"
  else
    echo "FAILED: $name (inputs in $dir/artifacts/$name, output in $log):" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers that failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzzers passed"
