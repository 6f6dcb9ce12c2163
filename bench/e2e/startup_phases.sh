#!/usr/bin/env bash
# Debug logs of kept-profile start-ups of `vantle --debug URL` in a 100x30
# tmux pane, for startup_phases.py: the fixture site on loopback, one
# uncounted first start (it makes the kept profile), then STARTS counted ones.
# Several builds alternate, so each meets the same moments of the machine.
#
#   tools/isolated.sh bench/e2e/startup_phases.sh OUT STARTS VANTLE [VANTLE...]
#   bench/e2e/startup_phases.py OUT/0 OUT/1 ...
#
# Each VANTLE gets OUT/<its position>/ with its own HOME (so its own kept
# profile), debug-N.log and text-N.txt (when the text was first seen).
set -euo pipefail
out=$1 starts=$2
shift 2
site=$(cd "$(dirname "$0")/../../tests/fixtures/site" && pwd)
port=8766
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" >/dev/null 2>&1 &
server=$!
trap 'kill $server' EXIT
sleep 0.3
one() {  # VANTLE DIR N
  local server_name=vt-$RANDOM-$$
  mkdir -p "$2/home/tmp"
  rm -f "$2/debug.log"
  (cd "$2" && HOME=$2/home TMPDIR=$2/home/tmp tmux -L "$server_name" new-session -d -x 100 -y 30 \
    "$1 --debug http://127.0.0.1:$port/index.html")
  for _ in $(seq 1 3000); do
    if tmux -L "$server_name" capture-pane -p 2>/dev/null | grep -q 'Welcome to the fixture'; then
      date +%s.%N > "$2/text-$3.txt"
      break
    fi
    sleep 0.01
  done
  sleep 0.5
  tmux -L "$server_name" send-keys C-q
  for _ in $(seq 1 100); do
    tmux -L "$server_name" has-session 2>/dev/null || break
    sleep 0.05
  done
  tmux -L "$server_name" kill-server 2>/dev/null || true
  cp "$2/debug.log" "$2/debug-$3.log" 2>/dev/null || true
}
for n in $(seq 0 "$starts"); do
  i=0
  for v in "$@"; do
    dir=$(realpath -m "$out/$i")
    one "$(realpath "$v")" "$dir" "$n"
    i=$((i + 1))
  done
done
# Start 0 made the profiles: it does not count.
for d in "$out"/*/; do rm -f "$d/debug-0.log" "$d/text-0.txt"; done
