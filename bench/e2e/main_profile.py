#!/usr/bin/env python3
"""Where a Firefox's main threads spend their time, from a Gecko profile.

Reads the JSON a Firefox writes at its exit when started with

    MOZ_PROFILER_STARTUP=1 MOZ_PROFILER_STARTUP_FEATURES=js,cpu \\
    MOZ_PROFILER_STARTUP_FILTERS=GeckoMain MOZ_PROFILER_SHUTDOWN=FILE

(`bench/e2e/http_pool.py --profile FILE` does this for the service's
Firefox) and prints, per process and thread (the parent's main thread
first, then the others by their CPU), the share of the thread's CPU time
by category, by the script file of the innermost JavaScript frame (which
browser feature or extension script the work is for), and by label or
JavaScript function: "self" counts the sample's innermost frame (native
addresses skipped: nothing here symbolicates them), "running" every
function on its stack once. Samples are
weighted by the CPU time the thread used since the sample before it, so a
thread that sleeps counts nothing; without CPU figures each sample counts
its interval.

    bench/e2e/main_profile.py FILE [--top 25] [--from MS --to MS] \\
        [--threads 6] [--match TEXT] [--callees TEXT]

--from/--to keep the samples between two wall-clock times (milliseconds
since the epoch, as `http_pool.py` prints them for its rounds of 4);
--threads caps how many threads besides the parent's main thread are shown;
--match prints only functions whose name holds TEXT (case blind), to follow
one feature through the processes; --callees splits the running time of the
functions whose name holds TEXT by the frame they called, and the first
JavaScript function below it (the outermost such function counts).
"""
import argparse
import collections
import json
import re
import sys

# A child process's function names end in the script's source id.
SOURCE_ID = re.compile(r"\[\d+\]$")
# An unsymbolicated native frame: it says nothing, the frame above it does.
ADDRESS = re.compile(r"^0x[0-9a-f]+$")
# A JavaScript frame: "name (url:line:column)" or "url:line:column"; the
# engine's self-hosted builtins count for the script that called them.
SCRIPT = re.compile(r"((?:chrome|resource|moz-extension|moz-src|https?|file)[^ )]*?)(?::\d+){0,2}\)?$")


def cpu_samples(raw, start, cpu_scale):
    """A thread's samples as (wall ms, CPU ms, stack): the CPU it used since
    the sample before, or without CPU figures the interval between them."""
    schema = raw["samples"]["schema"]
    s_stack, s_time, s_cpu = schema["stack"], schema["time"], schema.get("threadCPUDelta")
    previous = None
    for row in raw["samples"]["data"]:
        when = start + row[s_time]
        if s_cpu is not None and len(row) > s_cpu and row[s_cpu] is not None:
            ms = row[s_cpu] * cpu_scale
        else:
            ms = when - previous if previous is not None else 0.0
        previous = when
        yield when, ms, row[s_stack]


class Thread:
    """One thread's samples in the window, as CPU ms per stack."""

    def __init__(self, raw, start, process, categories, window, cpu_scale, caller=""):
        self.name = f"{process} / {raw.get('name', '?')} (pid {raw.get('pid', '?')})"
        self.parent_main = process == "Parent Process" and raw.get("name") == "GeckoMain"
        stacks = raw["stackTable"]
        prefix, frame = stacks["schema"]["prefix"], stacks["schema"]["frame"]
        names, native, scripts, frame_category = frame_table(raw, categories)
        stack_rows = stacks["data"]

        self.self_ms = collections.Counter()
        self.running_ms = collections.Counter()
        self.category_ms = collections.Counter()
        self.script_ms = collections.Counter()
        self.callee_ms = collections.Counter()
        self.total_ms = 0.0
        for when, ms, stack in cpu_samples(raw, start, cpu_scale):
            if window and not window[0] <= when <= window[1]:
                continue
            if stack is None or ms <= 0:
                continue
            self.total_ms += ms
            # Innermost first; the outermost frame that matches `caller` wins.
            leaf, script, seen, callee, inner, outer_js = None, None, set(), None, None, None
            while stack is not None:
                f = stack_rows[stack][frame]
                stack = stack_rows[stack][prefix]
                if native[f]:
                    continue
                if leaf is None:
                    leaf = f
                if script is None and scripts[f]:
                    script = scripts[f]
                if names[f] not in seen:
                    seen.add(names[f])
                    self.running_ms[names[f]] += ms
                if caller and caller in names[f].lower():
                    callee = names[inner] if inner is not None else "(itself)"
                    if outer_js is not None and outer_js != inner:
                        callee += " > " + names[outer_js]
                inner = f
                if scripts[f]:
                    outer_js = f
            self.self_ms[names[leaf] if leaf is not None else "(native)"] += ms
            self.category_ms[frame_category[leaf] if leaf is not None else "Other"] += ms
            self.script_ms[script or "(no script)"] += ms
            if callee is not None:
                self.callee_ms[callee] += ms


def frame_table(raw, categories):
    """A thread's frames, by frame index: (names without source ids, whether
    each is a bare native address, the script each runs in or None, the
    category of each)."""
    strings = raw["stringTable"]
    frames = raw["frameTable"]
    location = frames["schema"]["location"]
    category = frames["schema"].get("category")
    names = [SOURCE_ID.sub("", strings[row[location]]) for row in frames["data"]]
    native = [bool(ADDRESS.match(name)) for name in names]
    scripts = [script_of(name) for name in names]
    frame_category = [categories[row[category]] if category is not None and len(row) > category
                      and row[category] is not None else "Other" for row in frames["data"]]
    return names, native, scripts, frame_category


def script_of(name):
    """The script file a JavaScript frame runs in; None for a label."""
    match = SCRIPT.search(name)
    return match.group(1) if match and ("(" in name or "://" in name) else None


def raw_threads(profile):
    """(process meta, thread, CPU ms per unit of its samples' CPU figures) for
    every thread of the profile and of its child processes."""
    for process in [profile] + profile.get("processes", []):
        meta = process["meta"]
        unit = meta.get("sampleUnits", {}).get("threadCPUDelta", "ns")
        cpu_scale = {"ns": 1e-6, "µs": 1e-3, "us": 1e-3, "ms": 1.0}.get(unit, 1e-6)
        for raw in process.get("threads", []):
            yield meta, raw, cpu_scale


def threads_of(profile, window, caller=""):
    """Every thread of the profile and of its child processes."""
    categories = [c["name"] for c in profile["meta"].get("categories", [])]
    out = []
    for meta, raw, cpu_scale in raw_threads(profile):
        name = raw.get("processName") or ("Parent Process" if meta.get("processType") == 0 else "child")
        out.append(Thread(raw, meta["startTime"], name, categories, window, cpu_scale, caller))
    return out


def table(title, counter, total, top, match):
    rows = [(name, ms) for name, ms in counter.most_common() if not match or match in name.lower()][:top]
    if not rows:
        return
    print(f"  {title}:")
    for name, ms in rows:
        print(f"    {100 * ms / total:5.1f} %  {ms:8.0f} ms  {name[:150]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("profile")
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--from", dest="start", type=float, help="wall-clock ms since the epoch")
    parser.add_argument("--to", dest="end", type=float, help="wall-clock ms since the epoch")
    parser.add_argument("--threads", type=int, default=6, help="threads shown besides the parent's main")
    parser.add_argument("--match", default="", help="only functions whose name holds this")
    parser.add_argument("--callees", default="", metavar="TEXT",
                        help="what the functions whose name holds TEXT spend their time in")
    options = parser.parse_args()

    with open(options.profile) as f:
        profile = json.load(f)
    window = None
    if options.start is not None or options.end is not None:
        window = (options.start if options.start is not None else float("-inf"),
                  options.end if options.end is not None else float("inf"))
    threads = [t for t in threads_of(profile, window, options.callees.lower()) if t.total_ms > 0]
    if not threads:
        print("No samples in the window.", file=sys.stderr)
        return 1
    threads.sort(key=lambda t: (not t.parent_main, -t.total_ms))
    shown = threads[:1 + options.threads]
    if window and window[1] != float("inf") and window[0] != float("-inf"):
        print(f"Window {window[1] - window[0]:.0f} ms")
    for t in shown:
        print(f"{t.name}: {t.total_ms:.0f} ms CPU")
        if not options.match:
            table("by category (innermost frame)", t.category_ms, t.total_ms, 8, "")
            table("by script (innermost JavaScript frame's file)", t.script_ms, t.total_ms, options.top, "")
        table("self", t.self_ms, t.total_ms, options.top, options.match.lower())
        table("running", t.running_ms, t.total_ms, options.top, options.match.lower())
        if options.callees:
            table(f"called by \"{options.callees}\"", t.callee_ms, t.total_ms, options.top, "")
    rest = threads[len(shown):]
    if rest:
        print(f"({len(rest)} more threads, {sum(t.total_ms for t in rest):.0f} ms CPU in all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
