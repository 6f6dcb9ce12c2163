#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each one for
# FUZZ_SECONDS seconds (default 30). Fails if any of them finds a crash, leak,
# undefined behaviour or broken invariant; the input that did it is left in
# <build>/artifacts/<name>/.
#
#   tools/fuzz.sh                          # all fuzzers, 30 s each
#   FUZZ_SECONDS=300 tools/fuzz.sh key_decoder_fuzzer
#
# Environment: FUZZ_SECONDS, FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS
# (parallel build jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
# Undefined behaviour counts as a crash, not a warning to scroll past.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

cmake -S . -B "$dir" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTLE_FUZZ=ON -DVANTLE_TESTS=OFF -DVANTLE_BENCH=OFF >/dev/null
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

failed=()
for name in "${names[@]}"; do
  bin="$dir/fuzz/$name"
  [ -x "$bin" ] || { echo "no fuzzer $name in $dir/fuzz" >&2; exit 1; }
  # New inputs go to a work corpus in the build directory; the committed
  # seed corpus is only read.
  work="$dir/corpus/$name"
  artifacts="$dir/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "== $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "${seeds[@]}"; then
    echo "FAILED: $name (inputs in $artifacts)" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers that failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzzers passed"
