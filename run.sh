#!/usr/bin/env bash
# Installs what building and running need when it is missing, builds, and
# starts Vantle with the given flags and URLs. The test tools come with
# ./test.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/deps.sh" run >&2
# A new build directory leaves out the tests and benchmarks (their libraries
# are test packages); one that ./test.sh made keeps them.
flags=()
[ -f "$here/build/CMakeCache.txt" ] || flags=(-DVANTLE_TESTS=OFF -DVANTLE_BENCH=OFF)
"$here/tools/build.sh" build "${flags[@]}" >&2
exec "$here/build/vantle" "$@"
