#!/usr/bin/env bash
# Text fidelity benchmark: Vantle's plain-text service, w3m and lynx against
# Firefox's own innerText on a dozen pages of Debian's HTML documentation.
# Installs the documentation packages when missing, checks the two measures,
# then runs the whole comparison in its own network and process namespaces
# (the service's ports are fixed). A few minutes.
#
#   bench/fidelity/run.sh                        # table on standard output
#   bench/fidelity/run.sh --missing /tmp/lost    # and, per page and tool, the lines not found
#   bench/fidelity/run.sh --pages git-stash,node-path --tools vantle --keep /tmp/fid
#
# Options are those of fidelity.py (--help). build/vantle must be built first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

packages=(python3.11-doc postgresql-doc-15 git-doc nodejs-doc sqlite3-doc debian-reference-en w3m lynx firefox-esr iproute2)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

python3 "$here/metrics_test.py" -q 2>&1 | tail -1 >&2
exec "$root/tools/isolated.sh" python3 "$here/fidelity.py" "$@"
