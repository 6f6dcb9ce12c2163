#!/usr/bin/env bash
# Builds Vantle and its Debian package; prints the package's path.
#
#   tools/package.sh          # build/vantle_<version>_<arch>.deb
#   tools/package.sh DIR      # the same from (and into) build directory DIR
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
tools/build.sh "$dir" >&2
(cd "$dir" && cpack -G DEB >&2)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
echo "$(cd "$dir" && pwd)/vantle_${version}_$(dpkg --print-architecture).deb"
