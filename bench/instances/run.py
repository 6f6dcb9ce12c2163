#!/usr/bin/env python3
"""Start-up of a first and a second Vantle on one configuration.

    tools/isolated.sh bench/instances/run.py [--binary build/vantle] [--runs 3]

Each run starts Vantle A on the fixture site in a tmux window of its own
server, waits for the page's text, then starts Vantle B beside it (B runs on
a copy of the kept profile) and waits for its text; both quit with Ctrl+Q.
It prints, per Vantle, the time from start to the page's text on the screen,
and for B the time its profile copy took (from its debug log). Run it inside
tools/isolated.sh: it serves the fixture site on a fixed loopback port.
"""

import argparse
import datetime
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE = os.path.join(ROOT, "tests", "fixtures", "site")
PORT = 8779


def tmux(server, *args):
    return subprocess.run(["tmux", "-L", server, *args], capture_output=True, text=True).stdout


def wait_for_text(server, target, text, limit=90):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if text in tmux(server, "capture-pane", "-p", "-t", target):
            return True
        time.sleep(0.02)
    return False


def log_time(line):
    stamp = line.split(" ", 1)[0][len("time="):]
    return datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))


def copy_seconds(log_path):
    began = ended = None
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            if "running on a copy" in line:
                began = log_time(line)
            elif began and "Using default profile" in line:
                ended = log_time(line)
                break
    return (ended - began).total_seconds() if began and ended else None


def one_run(binary, home, server):
    env_prefix = (f"HOME={home} XDG_CONFIG_HOME={home}/config TMPDIR={home}/tmp TERM=xterm-256color "
                  "COLORTERM=truecolor")
    times = {}
    for name, page, text in (("A", "index.html", "Welcome to the fixture site"),
                             ("B", "page2.html", "This is page two")):
        work = os.path.join(home, "work-" + name)
        os.makedirs(work, exist_ok=True)
        command = f"cd {work} && env {env_prefix} {binary} --debug http://127.0.0.1:{PORT}/{page}; sleep 60"
        start = time.monotonic()
        if name == "A":
            tmux(server, "new-session", "-d", "-x", "120", "-y", "40", "-n", name, command)
        else:
            tmux(server, "new-window", "-d", "-n", name, command)
        if not wait_for_text(server, name, text):
            raise RuntimeError(f"Vantle {name} showed no text:\n" + tmux(server, "capture-pane", "-p", "-t", name))
        times[name] = time.monotonic() - start
    times["copy"] = copy_seconds(os.path.join(home, "work-B", "debug.log"))
    for name in ("B", "A"):
        tmux(server, "send-keys", "-t", name, "C-q")
        time.sleep(1.5)
    tmux(server, "kill-server")
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "vantle"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if shutil.which("tmux") is None:
        print("needs tmux", file=sys.stderr)
        return 1
    site = subprocess.Popen([sys.executable, "-m", "http.server", str(PORT), "--bind", "127.0.0.1"], cwd=SITE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = []
    try:
        time.sleep(0.5)
        home = tempfile.mkdtemp(prefix="vantle-bench-instances-")
        os.makedirs(os.path.join(home, "config", "vantle"))
        os.makedirs(os.path.join(home, "tmp"))
        with open(os.path.join(home, "config", "vantle", "config.toml"), "w") as config:
            config.write('[http-server]\nallowed-private-targets = ["127.0.0.0/8", "::1/128"]\n')
        # The first run makes the kept profile; the later ones copy a used one.
        for run in range(args.runs + 1):
            server = f"vt-{random.randrange(1 << 30)}-{os.getpid()}"
            times = one_run(args.binary, home, server)
            size = subprocess.run(["du", "-sk", os.path.join(home, "config", "vantle", "firefox_profile")],
                                  capture_output=True, text=True).stdout.split()[0]
            label = "fresh" if run == 0 else f"run {run}"
            copy = f"{times['copy'] * 1000:.0f} ms" if times["copy"] is not None else "?"
            print(f"{label}: A to text {times['A']:.2f} s, B to text {times['B']:.2f} s, "
                  f"B's copy {copy} of a {size} KiB profile")
            if run > 0:
                results.append(times)
        if os.environ.get("VANTLE_BENCH_KEEP"):
            print("kept", home)
        else:
            shutil.rmtree(home, ignore_errors=True)
    finally:
        site.terminate()
        site.wait()
    if results:
        print(f"median over {len(results)} runs: A {statistics.median(r['A'] for r in results):.2f} s, "
              f"B {statistics.median(r['B'] for r in results):.2f} s, copy "
              f"{statistics.median(r['copy'] or 0 for r in results) * 1000:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
