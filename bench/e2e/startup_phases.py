#!/usr/bin/env python3
"""Where a start-up's time goes, from the debug logs of `vantle --debug URL`.

    startup_phases.py DIR [DIR2 ...]

Each DIR holds debug-N.log files and, beside each, text-N.txt with the Unix
time at which the page's text was first seen on the screen (startup_phases.sh
writes both). Prints, per DIR, the median and range of each step's time
after the one before it, in ms; start-ups whose log lacks a step are left
out of that step.
"""
import datetime
import glob
import os
import re
import statistics
import sys

# (name, pattern over one log line); the first line that matches counts.
STEPS = [
    ("fork", r'msg="Starting Firefox in headless mode"'),
    ("Marionette listening", r"Listening on port"),
    ("session answered", r"msg=FF-MRNT .*\d:\[1,0,"),
    ("install answered", r"msg=FF-MRNT .*\d:\[1,1,"),
    ("extension connects", r'msg="Incoming web request from browser"'),
    ("/new_tab sent", r'msg="TTY sending" message=/new_tab'),
    ("extension has /new_tab", r"Message from terminal: /new_tab"),
    ("tab made", r"New tab created"),
    ("page registered", r"registered with background process"),
    ("page's channel open", r"connected for communication with background process"),
    ("DOMContentLoaded", r"DOM LOADED"),
    ("first big frames", r"Sending big frames"),
]
TIME = re.compile(r"^time=(\S+)")


def stamp(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def one(log_path):
    found = {}
    with open(log_path, errors="replace") as log:
        for line in log:
            m = TIME.match(line)
            if not m:
                continue
            for name, pattern in STEPS:
                if name not in found and re.search(pattern, line):
                    found[name] = stamp(m.group(1))
    text_path = log_path.replace("debug-", "text-").replace(".log", ".txt")
    if os.path.exists(text_path):
        with open(text_path) as f:
            found["text on the screen"] = float(f.read().strip())
    return found


def main(dirs):
    names = [n for n, _ in STEPS] + ["text on the screen"]
    for d in dirs:
        runs = [one(p) for p in sorted(glob.glob(os.path.join(d, "debug-*.log")))]
        print(f"{d}: {len(runs)} start-ups")
        for i in range(1, len(names)):
            gaps = [(r[names[i]] - r[names[i - 1]]) * 1000 for r in runs if names[i] in r and names[i - 1] in r]
            if gaps:
                print(f"  {names[i - 1]:>24} -> {names[i]:<24} {statistics.median(gaps):6.0f} ms"
                      f"  ({min(gaps):.0f} to {max(gaps):.0f})")
        total = [(r["text on the screen"] - r["session answered"]) * 1000 for r in runs
                 if "text on the screen" in r and "session answered" in r]
        if total:
            print(f"  {'session answered -> text on the screen':>50} {statistics.median(total):6.0f} ms"
                  f"  ({min(total):.0f} to {max(total):.0f})")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
