#!/usr/bin/env bash
# Installs what is missing, builds, and starts Vantle with the given flags and URLs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/deps.sh" >&2
"$here/tools/build.sh" build >&2
exec "$here/build/vantle" "$@"
