#!/usr/bin/env bash
# Runs a command in its own network and process namespaces (root only), so its
# Firefox, its fixed ports and its "is Firefox running" check see nothing of
# other runs on the same machine. Handy when several test runs share a host.
#
#   tools/isolated.sh ctest -L e2e
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi
# bash stays process 1 of the namespace so orphans (a quitting Firefox) are reaped.
exec unshare --net --pid --fork --mount-proc bash -c 'ip link set lo up && { "$@"; status=$?; exit $status; }' isolated "$@"
