#!/usr/bin/env bash
# Builds and runs every benchmark under bench/: the Google Benchmark programs
# three times each (medians reported), plain programs (load runs) once with
# their defaults in their own namespaces, then the end-to-end measurements
# with the real Firefox. About nine minutes in all. A benchmark that does not
# build is named and skipped; the rest still run.
#
#   bench/e2e/run_all.sh [BUILD_DIR]    (default /tmp/build-bench, Release)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-/tmp/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
echo "# $(nproc) x$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-), load average $(cut -d' ' -f1-3 /proc/loadavg)"
# Benchmark programs are the executables that bench/*/CMakeLists.txt add.
targets=$(sed -n 's/^[[:space:]]*add_executable(\([A-Za-z0-9_${}]*\).*/\1/p' "$root"/bench/*/CMakeLists.txt | grep -v '\$')
e2e_targets="bench_e2e_terminal bench_e2e_http"
for target in $targets $e2e_targets; do
  if ! cmake --build "$build" --target "$target" -j"$(nproc)" >"$build/bench-build-$target.log" 2>&1; then
    echo "## $target: DOES NOT BUILD (see $build/bench-build-$target.log)"
  fi
done
for target in $targets; do
  bin=$(find "$build/bench" -type f -executable -name "$target" | head -1)
  [ -n "$bin" ] || continue
  echo
  echo "## ${bin#$build/}"
  if "$bin" --help 2>&1 | grep -q benchmark_filter; then
    "$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true 2>&1 |
      grep -v -E '_(mean|stddev|cv) '
  else
    # A plain program (a load run): its own default, in its own namespaces.
    "$root/tools/isolated.sh" "$bin" 2>&1 || echo "(exit status $?)"
  fi
done
echo
"$here/run.sh" "$build"
