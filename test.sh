#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: C++ units, the
# extension's JavaScript, end-to-end with the real Firefox, the sanitizer
# build and short fuzzing runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
tools/deps.sh
tools/build.sh build

status=0
echo "== C++ and end-to-end tests"
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1

echo "== Extension tests"
(cd webext && npm test) || status=1

if [ "${VANTLE_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== Sanitizer build"
  tools/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_SANITIZE=ON -DVANTLE_BENCH=OFF
  (cd build-asan && ctest --output-on-failure -j"$(nproc)" -LE e2e) || status=1
fi

if [ "${VANTLE_SKIP_FUZZ:-0}" != 1 ] && [ -x tools/fuzz.sh ]; then
  echo "== Fuzzing"
  tools/fuzz.sh || status=1
fi

# Each test ends the Firefox it started, and a Firefox ends with the Vantle
# that launched it, so nothing is left to sweep here: a broad match would end
# other people's runs on a shared machine.
exit $status
