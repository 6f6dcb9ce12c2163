#!/usr/bin/env bash
# Installs what building and testing Vantle needs, when it is missing.
# Debian packages with apt-get, the extension's npm packages with `npm ci`.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libtomlplusplus-dev libre2-dev libfmt-dev zlib1g-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev
  clang libclang-rt-14-dev
  python3 python3-fonttools python3-yaml zip unzip
  groff-base dpkg-dev
  firefox-esr procps tmux fonts-dejavu-core
  w3m lynx
)

# Node.js may come from elsewhere (with its own npm); Debian's only when absent.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
if [ -f webext/package-lock.json ]; then
  stamp=webext/node_modules/.vantle-lock
  if [ ! -f "$stamp" ] || ! cmp -s webext/package-lock.json "$stamp"; then
    (cd webext && npm ci --no-audit --no-fund)
    cp webext/package-lock.json "$stamp"
  fi
fi
