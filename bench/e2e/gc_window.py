#!/usr/bin/env python3
"""What a content process's main thread does between a page's render delay
and its reply: the text build, and what else lands there (collections,
the cycle collector, an old page's teardown, refresh ticks and paints,
other timers, IPC), and which of the engine's tiers ran the build's own
JavaScript there and in the warm-up during the render delay.

Starts `vantle --http-server-mode --debug` under the Gecko profiler (main
threads, JavaScript, CPU) on a fresh home, lets it settle, sends REQUESTS
requests for PAGE one at a time, quits it so that Firefox writes its
profile, then, for each request, takes the window from the render delay's
end to the reply written (the page's own steps in the debug log, wall-clock
ms) and sorts the CPU of the page's main thread in that window by kind.
Also lists the collector's markers (minor and major GC slices, CC slices)
that overlap the window. The profiler makes everything 1.5 to 2 times
slower: the ms are profiled ms.

Binds the fixed ports: run it inside tools/isolated.sh.

    tools/isolated.sh bench/e2e/gc_window.py [--requests 16] [--page gen-table.html]
        [--settle 6] [--clients 1] [--pref NAME=VALUE]... [--keep FILE] VANTLE
    bench/e2e/gc_window.py --analyse FILE.json --log debug.log   (again, from kept files)
"""
import argparse
import collections
import json
import os
import statistics
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_phases  # noqa: E402
import http_phases_run  # noqa: E402
import main_profile  # noqa: E402

# The kinds a sample is sorted into, in the order they are printed. The
# build's own samples are split by what their innermost frames do.
KINDS = ["build: JS", "build: browser calls", "build: JIT compile", "build: messages", "build: minor GC",
         "build: major GC", "build: CC", "GC (outside build)", "CC (outside build)", "teardown / unload",
         "refresh / paint", "other JS", "IPC", "other"]
GC_MARKERS = ("GCMinor", "GCSlice", "GCMajor", "CCSlice", "CC", "ForgetSkippable", "IdleForgetSkippable",
              "IdleCCSlice", "CCGraph")


def classify(names, categories, scripts):
    """One sample's kind, from its frames (innermost first)."""
    leaf, leaf_category = names[0], categories[0]
    ours = any(s and s.startswith("moz-extension") for s in scripts)
    joined = " ".join(names).lower()
    cc = "cyclecollect" in joined or "ccslice" in joined or "forgetskippable" in joined
    gc = leaf_category == "GC / CC" or "minor gc" in joined or "major gc" in joined
    if ours:
        if cc:
            return "build: CC"
        if "minor gc" in joined:
            return "build: minor GC"
        if gc:
            return "build: major GC"
        if "script compilation" in joined:
            return "build: JIT compile"
        if "sendasyncmessage" in joined or "structuredclone" in joined or "sendportmessage" in joined:
            return "build: messages"
        # A browser function's label ("Element.getBoundingClientRect",
        # "get Node.parentElement") has no script address.
        if scripts[0] is None and "." in leaf and "self-hosted" not in leaf:
            return "build: browser calls"
        return "build: JS"
    if leaf_category == "Idle":
        return None
    if cc:
        return "CC (outside build)"
    if gc:
        return "GC (outside build)"
    if any(w in joined for w in ("unload", "pagehide", "destroy", "detach")):
        return "teardown / unload"
    if any(w in joined for w in ("refreshdriver", "refresh driver", "paint", "displaylist", "webrender")):
        return "refresh / paint"
    if leaf_category == "IPC" or "msg_" in joined:
        return "IPC"
    if leaf_category == "JavaScript":
        return "other JS"
    return "other"


class Thread:
    def __init__(self, raw, start, cpu_scale, categories):
        self.name = raw.get("name", "?")
        self.pid = raw.get("pid", "?")
        self.process = raw.get("processName", "")
        strings = raw["stringTable"]
        frames, stacks = raw["frameTable"], raw["stackTable"]
        impl = frames["schema"].get("implementation")
        prefix, frame = stacks["schema"]["prefix"], stacks["schema"]["frame"]
        self.names, self.native, self.scripts, self.cats = main_profile.frame_table(raw, categories)
        # The engine's tier that ran each frame: "blinterp" (the baseline
        # interpreter), "baseline", "ion"; none for the interpreter.
        self.tiers = [strings[r[impl]] if impl is not None and len(r) > impl and isinstance(r[impl], int)
                      else "interpreter" for r in frames["data"]]
        self.stacks = stacks["data"]
        self.prefix, self.frame = prefix, frame
        self.samples = list(main_profile.cpu_samples(raw, start, cpu_scale))  # (wall ms, cpu ms, stack)
        self.markers = []  # (name, start, end)
        mk = raw.get("markers", {})
        ms = mk.get("schema", {})
        if "name" in ms:
            for row in mk["data"]:
                name = strings[row[ms["name"]]]
                s = row[ms["startTime"]] if row[ms["startTime"]] is not None else None
                e = row[ms["endTime"]] if "endTime" in ms and row[ms["endTime"]] is not None else s
                if s is None:
                    continue
                self.markers.append((name, start + s, start + e))
        self._kind_cache = {}

    def kind(self, stack):
        if stack in self._kind_cache:
            return self._kind_cache[stack]
        names, cats, scripts = [], [], []
        s = stack
        while s is not None:
            f = self.stacks[s][self.frame]
            s = self.stacks[s][self.prefix]
            if self.native[f]:
                continue
            names.append(self.names[f])
            cats.append(self.cats[f])
            scripts.append(self.scripts[f])
        k = classify(names, cats, scripts) if names else None
        self._kind_cache[stack] = k
        return k

    def window(self, a, b):
        out = collections.Counter()
        for when, ms, stack in self.samples:
            if a <= when <= b and stack is not None and ms > 0:
                k = self.kind(stack)
                if k:
                    out[k] += ms
                    if k.startswith("build"):
                        out["build"] += ms
        return out

    def tiers_in(self, a, b):
        """The build's own JavaScript in [a, b] by the tier of its innermost
        JavaScript frame, profiled ms."""
        out = collections.Counter()
        for when, ms, stack in self.samples:
            if not (a <= when <= b and stack is not None and ms > 0) or self.kind(stack) != "build: JS":
                continue
            s = stack
            while s is not None and self.native[self.stacks[s][self.frame]]:
                s = self.stacks[s][self.prefix]
            if s is not None:
                out[self.tiers[self.stacks[s][self.frame]]] += ms
        return out

    def markers_in(self, a, b):
        out = collections.defaultdict(float)
        counts = collections.Counter()
        for name, s, e in self.markers:
            if name in GC_MARKERS and e >= a and s <= b:
                out[name] += min(e, b) - max(s, a)
                counts[name] += 1
        return out, counts


def threads_of(profile):
    categories = [c["name"] for c in profile["meta"].get("categories", [])]
    out = []
    for meta, raw, scale in main_profile.raw_threads(profile):
        if raw.get("name") == "GeckoMain" and meta.get("processType") != 0:
            out.append(Thread(raw, meta["startTime"], scale, categories))
    return out


def analyse(profile_path, log_lines, page):
    with open(profile_path) as f:
        profile = json.load(f)
    threads = threads_of(profile)
    rows = [r for r in sorted(http_phases.requests(log_lines), key=lambda r: r["sent"])
            if r["url"].endswith("/" + page) and "pg.delayed" in r and "pg.serialised" in r]
    totals = collections.defaultdict(list)
    tiers = {"build": collections.Counter(), "warm-up": collections.Counter()}
    warmups = []
    marker_totals = collections.defaultdict(list)
    print(f"{len(rows)} requests for {page}; per request, ms of the page's main thread's CPU from the render "
          "delay's end to the reply written (profiled):")
    print("  span  " + " ".join(f"{k.replace('build: ', 'b:')[:9]:>9}" for k in KINDS) + "  GC/CC markers (ms overlapping)")
    for r in rows:
        a, b = r["pg.delayed"], r["pg.serialised"]
        # The page's thread: the one whose build starts with the window and
        # ends with it (with requests at once, another process may be in the
        # middle of another page's build meanwhile).
        best, best_score = None, None
        for t in threads:
            score = (t.window(a, a + 3)["build"] - t.window(a - 3, a - 0.5)["build"]
                     + t.window(b - 3, b)["build"] - t.window(b + 0.5, b + 3)["build"])
            if best is None or score > best_score:
                best, best_score = t, score
        if best is not None and best_score <= 0:
            best = max(threads, key=lambda t: t.window(a, b)["build"])
        if best is None:
            continue
        best_counter = best.window(a, b)
        marks, counts = best.markers_in(a, b)
        for k in ["build"] + KINDS:
            totals[k].append(best_counter.get(k, 0.0))
        for name in GC_MARKERS:
            marker_totals[name].append(marks.get(name, 0.0))
        totals["span"].append(b - a)
        tiers["build"].update(best.tiers_in(a, b))
        if "pg.warming" in r and "pg.warmed" in r:
            wa, wb = r["pg.warming"], r["pg.warmed"]
            warmups.append((wb - wa, best.window(wa, wb)))
            tiers["warm-up"].update(best.tiers_in(wa, wb))
        mtext = ", ".join(f"{n} {marks[n]:.1f}({counts[n]})" for n in GC_MARKERS if counts[n])
        print(f"  {b - a:4.0f}  " + " ".join(f"{best_counter.get(k, 0.0):9.1f}" for k in KINDS)
              + f"   pid {best.pid}; {mtext}")
    if rows:
        for k in ["span", "build"] + KINDS:
            if totals[k]:
                print(f"  {k:24} median {statistics.median(totals[k]):5.1f}  mean {statistics.mean(totals[k]):5.1f}")
        print("  markers, mean ms a request: " + ", ".join(
            f"{n} {statistics.mean(v):.2f}" for n, v in marker_totals.items() if any(v)))
        for name, counter in tiers.items():
            if counter:
                print(f"  the {name}'s own JS by tier, mean ms a request: " + ", ".join(
                    f"{t} {counter[t] / len(rows):.1f}" for t in ("interpreter", "blinterp", "baseline", "ion") if counter[t]))
        if warmups:
            spans = [w for w, _ in warmups]
            print(f"  the warm-up ({len(warmups)} requests): span median {statistics.median(spans):.1f}, " + ", ".join(
                f"{k} {statistics.mean(c.get(k, 0.0) for _, c in warmups):.1f}"
                for k in ("build", "build: JS", "build: browser calls", "build: JIT compile", "build: minor GC"))
                + " (means)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vantle", nargs="?")
    ap.add_argument("--requests", type=int, default=16)
    ap.add_argument("--clients", type=int, default=1,
                    help="requests at once, in rounds (a window may then hold another page's build too)")
    ap.add_argument("--page", default="gen-table.html")
    ap.add_argument("--settle", type=float, default=6)
    ap.add_argument("--pref", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--keep", metavar="FILE", help="keep the profile there (and its debug log beside it)")
    ap.add_argument("--analyse", metavar="FILE")
    ap.add_argument("--log", metavar="FILE")
    args = ap.parse_args()
    if args.analyse:
        with open(args.log, encoding="utf-8", errors="replace") as f:
            analyse(args.analyse, f.read().splitlines(), args.page)
        return 0
    if not args.vantle:
        ap.error("a vantle is needed")
    binary = os.path.abspath(args.vantle)
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    with http_phases_run.profiled_service(binary, args.settle, keep=args.keep, prefs=args.pref) as svc:
        for _ in range(0, args.requests, args.clients):
            threads = [threading.Thread(target=svc.get, args=(args.page,)) for _ in range(args.clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    lines, profile = svc.lines, svc.profile
    if args.keep:
        with open(profile + ".log", "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    if not os.path.exists(profile):
        sys.exit("Firefox wrote no profile")
    print(f"load average {os.getloadavg()[0]:.1f}")
    analyse(profile, lines, args.page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
