#!/usr/bin/env python3
"""Runs a load benchmark and samples what Vantle and its Firefox hold.

Every interval it sums, over the process named `vantle` below the command
and all of that process's descendants (Firefox and its content processes),
the proportional set size (PSS, /proc/<pid>/smaps_rollup: shared pages are
split between the processes that map them, so the sum is not inflated the
way summed RSS is) and the RSS, and it keeps the CPU time of every process
it has seen. The load window opens when the benchmark prints its table header
("| round |") and closes at its summary line ("Vantle's RSS"); figures are
given for that window and for the whole run.

  tools/isolated.sh bench/load/sample_tree.py -- \\
      build/bench/load/bench_load_http --real-firefox --clients 8 --requests 200

The benchmark's own output passes through unchanged; the figures follow it as
one Markdown table row (see bench/RESULTS-load.md, "Sizing one instance").

With --idle S the command is the service itself, left without requests: the
window is the S seconds after the first S, then the command gets SIGTERM.

  tools/isolated.sh bench/load/sample_tree.py --idle 30 -- \\
      env XDG_CONFIG_HOME=/tmp/idle build/vantle --http-server-mode
"""
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: split after the last ")".
        rest = stat[stat.rindex(")") + 2:].split()
        kids.setdefault(int(rest[1]), []).append(int(entry))
    return kids


def descendants(root, kids):
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def memory_kib(pid):
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return int(rest[11]) + int(rest[12])  # utime, stime
    except (OSError, IndexError):
        return None


class Sampler:
    def __init__(self, root, interval):
        self.root, self.interval = root, interval
        self.samples = []  # (time, pss, rss, processes)
        self.ticks = {}  # pid -> last CPU ticks seen
        self.window_ticks = {}  # pid -> ticks when the window opened
        self.window = [None, None]  # sample indices
        self.stop = threading.Event()

    def open_window(self):
        self.window_ticks = dict(self.ticks)
        self.window[0] = len(self.samples)

    def close_window(self):
        self.window[1] = len(self.samples)
        self.window_end_ticks = dict(self.ticks)

    def run(self):
        while not self.stop.is_set():
            kids = children_map()
            tree = [p for p in descendants(self.root, kids) if comm(p) == "vantle"]
            pids = descendants(tree[0], kids) if tree else []
            pss = rss = 0
            for pid in pids:
                p, r = memory_kib(pid)
                pss, rss = pss + p, rss + r
                t = cpu_ticks(pid)
                if t is not None:
                    self.ticks[pid] = t
            self.samples.append((time.monotonic(), pss, rss, len(pids)))
            self.stop.wait(self.interval)


def main():
    args = sys.argv[1:]
    interval, idle = 0.25, 0
    while args[:1] in (["--interval"], ["--idle"]):
        if args[0] == "--interval":
            interval = float(args[1])
        else:
            idle = float(args[1])
        args = args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    if not args:
        sys.exit("usage: sample_tree.py [--interval S] -- benchmark [arguments]")
    # Line-buffered, so the window marks arrive when they are printed.
    proc = subprocess.Popen(["stdbuf", "-oL"] + args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    sampler = Sampler(proc.pid, interval)
    thread = threading.Thread(target=sampler.run, daemon=True)
    start = time.monotonic()
    thread.start()
    if idle:
        def idle_window():
            time.sleep(idle)
            sampler.open_window()
            time.sleep(idle)
            sampler.close_window()
            proc.send_signal(signal.SIGTERM)
        threading.Thread(target=idle_window, daemon=True).start()
    for line in proc.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        if idle:
            continue
        if line.startswith("| round |") and sampler.window[0] is None:
            sampler.open_window()
        elif line.startswith("Vantle's RSS") and sampler.window[0] is not None:
            sampler.close_window()
    rc = proc.wait()
    sampler.stop.set()
    thread.join()
    wall = time.monotonic() - start

    s = sampler.samples
    lo, hi = sampler.window
    if lo is None or hi is None or hi <= lo:
        print("sample_tree: the benchmark never opened and closed its load window", file=sys.stderr)
        return rc or 1
    load = s[lo:hi]
    seconds = load[-1][0] - load[0][0] if len(load) > 1 else 0
    used = sum(t - sampler.window_ticks.get(pid, 0) for pid, t in sampler.window_end_ticks.items()) / TICK
    mib = 1024.0
    print("\n| PSS before load MiB | PSS median MiB | PSS peak MiB | RSS peak MiB | processes peak"
          " | load s | CPU s | cores | whole run CPU s |")
    print("|---|---|---|---|---|---|---|---|---|")
    print(f"| {s[lo][1] / mib:.0f} | {statistics.median(x[1] for x in load) / mib:.0f}"
          f" | {max(x[1] for x in load) / mib:.0f} | {max(x[2] for x in load) / mib:.0f}"
          f" | {max(x[3] for x in load)} | {seconds:.1f} | {used:.1f}"
          f" | {used / seconds if seconds else 0:.2f} | {sum(sampler.ticks.values()) / TICK:.1f} |")
    print(f"\nsampled every {interval} s, {len(s)} samples over {wall:.1f} s")
    return rc


if __name__ == "__main__":
    sys.exit(main())
