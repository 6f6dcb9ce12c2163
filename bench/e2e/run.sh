#!/usr/bin/env bash
# Runs the end-to-end measurements, each in its own network and process
# namespaces so that the fixed ports and Firefox checks of other runs on the
# machine do not meet them. About four and a half minutes.
#
#   bench/e2e/run.sh [BUILD_DIR]        (default /tmp/build-bench)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-/tmp/build-bench}
status=0
for name in terminal http dump; do
  "$root/tools/isolated.sh" "$build/bench/e2e/bench_e2e_$name" || status=1
  echo
done
exit $status
