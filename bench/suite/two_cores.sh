#!/usr/bin/env bash
# A fresh ./test.sh on two cores: clones the current commit to a new
# directory, installs (with the network), then runs ./test.sh pinned to
# cores 0 and 1 in its own network and process namespaces, with an empty
# compiler cache unless --warm is given. Every output line is prefixed with
# the seconds since the start; test.sh's own phase times close the output.
#
#   bench/suite/two_cores.sh [--warm] [--keep] > suite.log
#
# Figures: bench/RESULTS.md, "Test suite on two cores".
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
warm=0 keep=0
for arg in "$@"; do
  case "$arg" in
    --warm) warm=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: bench/suite/two_cores.sh [--warm] [--keep]" >&2; exit 2 ;;
  esac
done
clone=$(mktemp -d /tmp/vantle-suite-XXXXXX)
git clone -q "$here" "$clone/src"
cd "$clone/src"
git checkout -q "$(git -C "$here" rev-parse HEAD)"
echo "commit $(git log --oneline -1), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ $warm = 1 ] || export CCACHE_DIR=$clone/ccache

start=$SECONDS
tools/deps.sh test >/dev/null
echo "install (outside the namespaces): $((SECONDS - start))s"

start=$(date +%s)
taskset -c 0,1 "$here/tools/isolated.sh" ./test.sh 2>&1 |
  while IFS= read -r line; do printf '%s %s\n' "$(($(date +%s) - start))" "$line"; done
status=${PIPESTATUS[0]}
echo "test.sh exit status $status, $(($(date +%s) - start))s, load average $(cut -d' ' -f1-3 /proc/loadavg)"
cd /
[ $keep = 1 ] && echo "kept $clone" || rm -rf "$clone"
exit "$status"
