#!/usr/bin/env bash
# Configures and builds into DIR (default build/) with any extra CMake flags.
# A new directory is configured as a Release build (with Ninja when it is
# installed); flags given for an existing one are applied to its cache.
#
#   tools/build.sh build -DVANTLE_TESTS=OFF
#   tools/build.sh --configure build-asan -DVANTLE_SANITIZE=ON   # no build
#
# Environment: BUILD_JOBS (parallel jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
if [ "${1:-}" = --configure ]; then
  build=0
  shift
fi
dir=${1:-build}
shift || true
if [ ! -f "$dir/CMakeCache.txt" ]; then
  generator=()
  ninja --version >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
elif [ $# -gt 0 ] || [ $build = 0 ]; then
  cmake -S . -B "$dir" "$@" >/dev/null
fi
[ $build = 0 ] || cmake --build "$dir" -j"${BUILD_JOBS:-$(nproc)}"
