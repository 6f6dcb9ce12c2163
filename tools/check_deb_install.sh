#!/usr/bin/env bash
# Checks the Debian package on a fresh Debian 12 the way a user meets it:
#
#   1. debootstrap a minimal bookworm into ROOT (kept for the next run);
#   2. `apt-get install ./vantle_<version>_<arch>.deb` in it, which must pull
#      in Firefox and every library by itself;
#   3. in the fresh system: `vantle --version`, `vantle --help`, the man page
#      and the copyright file are in place;
#   4. `vantle --http-server-mode` serves a local page as text, run in private
#      network and process namespaces (tools/isolated.sh) so its fixed ports
#      and its Firefox meet nobody else's.
#
#   sudo tools/check_deb_install.sh [DEB [ROOT]]
#
# DEB defaults to a fresh tools/package.sh, ROOT to /tmp/deb12. Needs root,
# debootstrap and the network; it downloads a whole Debian system, so
# test.sh does not run it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "install debootstrap first" >&2; exit 1; }

deb=$(realpath "${1:-$("$here/tools/package.sh")}")
root=${2:-/tmp/deb12}
# The host's Debian mirror, if it names one.
mirror=$({ cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } |
  sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p; s/^deb \([^ ]*\/debian\) .*/\1/p' | sed -n 1p)
mirror=${mirror:-http://deb.debian.org/debian}

step() { echo "== $*"; }

if [ ! -f "$root/etc/debian_version" ]; then
  step "debootstrap bookworm from $mirror into $root"
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || true; done
}
trap cleanup EXIT
mount -t proc proc "$root/proc" && mounted+=("$root/proc")

step "apt-get install $(basename "$deb")"
cp "$deb" "$root/tmp/"
chroot "$root" apt-get update -q
# --reinstall: a ROOT kept from an earlier run may hold this version already.
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall \
  "/tmp/$(basename "$deb")"
# curl and python3 (a page server) are only for this check; the package
# needs neither.
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q curl python3
chroot "$root" dpkg-query -W -f='${Package} ${Version}\n' vantle firefox-esr procps debianutils

step "vantle --version, --help and its files"
version=$(chroot "$root" vantle --version 2>&1)
echo "vantle --version: $version"
[ "$version" = "$(dpkg-deb --field "$deb" Version)" ]
set +e
chroot "$root" vantle --help >/dev/null 2>"$root/tmp/help"
status=$?
set -e
[ "$status" = 2 ] && grep -q -- --http-server-mode "$root/tmp/help"
for f in /usr/bin/vantle /usr/share/man/man1/vantle.1.gz /usr/share/doc/vantle/copyright; do
  [ -f "$root$f" ] || { echo "missing $f" >&2; exit 1; }
done

step "vantle --http-server-mode serves a page"
mkdir -p "$root/tmp/site"
cat >"$root/tmp/site/page.html" <<'HTML'
<!DOCTYPE html><title>Installed</title><p>Vantle runs on a fresh Debian.</p>
HTML
# In the namespaces of tools/isolated.sh: a /proc of the new process
# namespace (Vantle's "is Firefox running" check reads it), /dev and a
# /dev/shm for Firefox. The mount namespace ends with it, and so do they.
"$here/tools/isolated.sh" bash -c '
  set -euo pipefail
  root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs shm "$root/dev/shm"
  exec chroot "$root" /bin/bash -c "
    set -euo pipefail
    rm -rf /root/vantle-home && mkdir -p /root/vantle-home/.config/vantle && cd /root/vantle-home
    # The page is served on loopback, which the service refuses unless told.
    printf \"[http-server]\\nallowed-private-targets = [\\\"127.0.0.0/8\\\", \\\"::1/128\\\"]\\n\" \\
      >/root/vantle-home/.config/vantle/config.toml
    python3 -m http.server --bind 127.0.0.1 --directory /tmp/site 8000 >/dev/null 2>&1 &
    server=\$!
    HOME=/root/vantle-home vantle --http-server-mode --debug >vantle.out 2>&1 &
    vantle=\$!
    # The service answers before the extension has connected, and a page asked
    # for in that window is lost; wait for the connection, as the log shows it.
    for i in \$(seq 600); do
      grep -q \"Webextension connected\" debug.log 2>/dev/null && break
      sleep 0.1
    done
    curl -sS -m 60 -D headers -H \"X-Vantle-Raw-Mode: PLAIN\" \
      http://127.0.0.1:4333/http://127.0.0.1:8000/page.html >page.txt
    kill -TERM \$vantle
    status=0
    wait \$vantle || status=\$?
    echo \"--- response headers\"; cat headers
    echo \"--- page as text\"; cat page.txt
    echo; echo \"--- vantle exit status: \$status\"
    kill \$server
    grep -q \"Vantle runs on a fresh Debian.\" page.txt || { cat vantle.out debug.log; exit 1; }
  "
' check "$root"
step "ok: $(basename "$deb") installs and runs on Debian 12"
