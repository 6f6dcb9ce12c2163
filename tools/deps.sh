#!/usr/bin/env bash
# Installs what Vantle needs, when it is missing: Debian packages with
# apt-get, the extension's npm packages with `npm ci`.
#
#   tools/deps.sh run    # building and running: ./run.sh
#   tools/deps.sh test   # that and every test tool: ./test.sh (the default)
#
# Quick when everything is there: no apt-get and no npm unless something is
# missing, so it also works without a network once installed.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
case "$mode" in
  run|test) ;;
  *) echo "usage: tools/deps.sh [run|test]" >&2; exit 2 ;;
esac

# The compiler, the libraries, Firefox, and Python with fontTools for the
# extension's grid fonts; `ps` is how the program finds a running Firefox.
packages=(
  build-essential cmake pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libtomlplusplus-dev libre2-dev libfmt-dev zlib1g-dev libsimdjson-dev
  python3 python3-fonttools
  firefox-esr procps
)
if [ "$mode" = test ]; then
  packages+=(
    # GoogleTest, Google Benchmark, libvterm (the tests' terminal), tmux.
    libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev tmux
    # The sanitizer and fuzzing build; ccache for rebuilds.
    clang libclang-rt-14-dev ccache ninja-build
    # The deployment checks, the test add-on, the man page and package checks.
    python3-yaml zip groff-base dpkg-dev
    fonts-dejavu-core w3m lynx
  )
fi

# Node.js may come from elsewhere (with its own npm); Debian's only when absent.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

# One dpkg-query for all: the ones it does not list as installed are missing.
mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }')
missing=()
for p in "${packages[@]}"; do
  [[ " ${installed[*]} " == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ci when the lock file changed since the last install, or when the tests
# need the development packages (jsdom) that a run install left out. The
# stamp holds the lock file the install was made from and its mode.
if [ -f webext/package-lock.json ]; then
  stamp=webext/node_modules/.vantle-lock
  have=none
  if [ -f "$stamp" ] && cmp -s webext/package-lock.json "$stamp"; then
    have=$(cat webext/node_modules/.vantle-mode 2>/dev/null || echo test)
  fi
  if [ "$have" = none ] || { [ "$mode" = test ] && [ "$have" = run ]; }; then
    omit=()
    [ "$mode" = run ] && omit=(--omit=dev)
    (cd webext && npm ci --no-audit --no-fund "${omit[@]}")
    cp webext/package-lock.json "$stamp"
    echo "$mode" > webext/node_modules/.vantle-mode
  fi
fi
