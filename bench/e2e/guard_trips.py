#!/usr/bin/env python3
"""The private-target guard's round trips to the extension's process, step by
step, from a Gecko profile of the HTTP service.

Each blocking web-request listener holds a request while the browser's main
process asks the extension's process and waits for the answer. For every
document the service loads, this finds both holds (onBeforeRequest before the
request goes out, onHeadersReceived when its response comes) and splits each
into its legs, from the profiler's IPC and actor markers:

  ask      the parent suspends the request and sends the batch of listener
           calls -> the extension's main thread takes the message up
  run      the listener calls in the extension's process -> its reply sent
  back     the reply sent -> it is on the parent's IO thread
  queue    the reply waits there -> the parent's main thread takes it up
  resume   it is taken up -> the request resumed

and prints, for the legs that wait on a main thread (ask, queue), what that
thread handled meanwhile: the IPC messages it took up first, its refresh
ticks, and its CPU by JavaScript function.

Starts `vantle --http-server-mode --debug` under the profiler (main threads,
JavaScript, CPU, IPC messages) on a fresh home, lets it settle, sends SKIP
requests that are not counted, then REQUESTS requests, each page of PAGES in
turn, one at a time, quits it so that Firefox writes its profile, and reads
the profile. The profiler makes every
step 1.5 to 2 times slower: the ms are profiled ms.

Binds the fixed ports: run it inside tools/isolated.sh.

    tools/isolated.sh bench/e2e/guard_trips.py [--requests 24] [--pages gen-small.html,gen-table.html]
        [--settle 6] [--skip 4] [--pref NAME=VALUE]... [--host NAME] [--keep FILE] VANTLE
    bench/e2e/guard_trips.py --analyse FILE.json [--from MS]   (again, from a kept profile)
"""
import argparse
import collections
import json
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_phases_run  # noqa: E402
import main_profile  # noqa: E402

LEGS = ["ask", "run", "back", "queue", "resume"]
# "onBeforeRequest http://... by addon@id, other@id (chanId: 12)"
SUSPEND = re.compile(r"^(\w+) (\S+) by (.*) \(chanId: (\d+)\)$")
ACTOR_MESSAGE = "PWindowGlobal::Msg_RawMessage"


class Thread:
    """One process's main thread: its markers and CPU samples, wall-clock ms."""

    def __init__(self, raw, start, cpu_scale, categories, process):
        self.process = process
        self.pid = int(raw.get("pid", 0) or 0)
        strings = raw["stringTable"]
        schema = raw["markers"]["schema"]
        self.ipc = []  # (ms, message type, phase, direction, other pid, seqno)
        self.markers = []  # (name, start ms, end ms, data)
        opened = {}
        for row in raw["markers"]["data"]:
            name = strings[row[schema["name"]]]
            data = row[schema["data"]] if len(row) > schema["data"] else None
            phase = row[schema["phase"]]
            s, e = row[schema["startTime"]], row[schema["endTime"]]
            if name == "IPC" and isinstance(data, dict):
                self.ipc.append((start + data["startTime"], data.get("messageType"), data.get("phase"),
                                 data.get("direction"), data.get("otherPid"), data.get("messageSeqno")))
                continue
            # Interval start and end come as two rows (phases 2 and 3).
            key = (name, json.dumps(data, sort_keys=True) if isinstance(data, dict) else None)
            if phase == 2:
                opened[key] = s
                continue
            if phase == 3:
                s = opened.pop(key, e)
            if phase == 0:
                e = s
            self.markers.append((name, start + s, start + e, data))
        self.ipc.sort()
        self.markers.sort(key=lambda m: m[1])
        names, native, scripts, _ = main_profile.frame_table(raw, categories)
        stacks = raw["stackTable"]
        prefix, frame = stacks["schema"]["prefix"], stacks["schema"]["frame"]
        self.samples = []  # (ms, CPU ms, innermost JavaScript function or label)
        for when, ms, stack in main_profile.cpu_samples(raw, start, cpu_scale):
            label, js = None, None
            while stack is not None and js is None:
                f = stacks["data"][stack][frame]
                stack = stacks["data"][stack][prefix]
                if native[f]:
                    continue
                if scripts[f]:
                    js = names[f]
                elif label is None:
                    label = names[f]
            self.samples.append((when, ms, js or label or "(native)"))

    def named(self, name, data_name=None):
        return [m for m in self.markers if m[0] == name
                and (data_name is None or isinstance(m[3], dict) and m[3].get("name") == data_name)]

    def cpu(self, a, b):
        out = collections.Counter()
        for when, ms, what in self.samples:
            if a <= when <= b and ms > 0:
                out[what] += ms
        return out

    def handled(self, a, b):
        """The IPC messages this thread took up in (a, b), by type."""
        return collections.Counter(t for when, t, phase, d, _, _ in self.ipc
                                   if a < when < b and phase == "endpoint" and d == "receiving")


def first(items, test):
    return next((x for x in items if test(x)), None)


def trips(parent, ext):
    """Every hold of a request by our blocking listeners, its legs in ms."""
    suspends = [m for m in parent.named("Extension Suspend") if isinstance(m[3], dict)]
    sent = [i for i in parent.ipc if i[1] == ACTOR_MESSAGE and i[2] == "endpoint" and i[3] == "sending"
            and i[4] == ext.pid]
    taken = {i[5]: i[0] for i in ext.ipc if i[1] == ACTOR_MESSAGE and i[2] == "endpoint"
             and i[3] == "receiving" and i[4] == parent.pid}
    replies = sorted(m[1] for m in ext.named("SendQueryReply") if m[3].get("name") == "RunListener")
    ext_sent = [i for i in ext.ipc if i[1] == ACTOR_MESSAGE and i[2] == "endpoint" and i[3] == "sending"
                and i[4] == parent.pid]
    arrived = {i[5]: i[0] for i in parent.ipc if i[1] == ACTOR_MESSAGE and i[2] == "transferEnd"
               and i[3] == "receiving" and i[4] == ext.pid}
    handled = {i[5]: i[0] for i in parent.ipc if i[1] == ACTOR_MESSAGE and i[2] == "endpoint"
               and i[3] == "receiving" and i[4] == ext.pid}
    for name, s, e, data in suspends:
        m = SUSPEND.match(data.get("name", ""))
        # Ours, not a built-in add-on's.
        if not m or not any(a and "mozilla" not in a for a in m.group(3).split(", ")):
            continue
        kind, url = m.group(1), m.group(2)
        # The batch sent last before the suspend (the listener calls are
        # made, then the request is suspended until they answer).
        ask = None
        for i in sent:
            if i[0] > s:
                break
            ask = i
        if ask is None or s - ask[0] > 20 or ask[5] not in taken:
            continue
        t_taken = taken[ask[5]]
        t_reply = first(replies, lambda r: r >= t_taken)
        if t_reply is None:
            continue
        out = first(ext_sent, lambda i: i[0] >= t_reply - 0.05)
        if out is None or out[5] not in arrived or out[5] not in handled:
            continue
        t_arr, t_hand = arrived[out[5]], handled[out[5]]
        if not (ask[0] <= t_taken <= t_reply <= t_arr <= t_hand <= e + 1):
            continue
        yield {"kind": kind, "url": url, "start": ask[0], "end": e,
               "legs": dict(zip(LEGS, [t_taken - ask[0], t_reply - t_taken, t_arr - t_reply, t_hand - t_arr,
                                       e - t_hand])),
               "ask window": (ask[0], t_taken), "queue window": (t_arr, t_hand)}


def load(profile_path):
    with open(profile_path) as f:
        profile = json.load(f)
    categories = [c["name"] for c in profile["meta"].get("categories", [])]
    parent, ext = None, None
    for meta, raw, scale in main_profile.raw_threads(profile):
        if raw.get("name") != "GeckoMain":
            continue
        process = raw.get("processName") or ("Parent Process" if meta.get("processType") == 0 else "child")
        if process == "Parent Process" and parent is None:
            parent = Thread(raw, meta["startTime"], scale, categories, process)
        elif process == "WebExtensions" and ext is None:
            ext = Thread(raw, meta["startTime"], scale, categories, process)
    return parent, ext


def analyse(profile_path, since=0.0, top=8):
    parent, ext = load(profile_path)
    if parent is None or ext is None:
        sys.exit("the profile has no parent or no extension process main thread")
    # The tab's icon is asked for by the browser itself on a site's first
    # visits, and held by more than our listeners.
    rows = [t for t in trips(parent, ext) if t["start"] >= since and not t["url"].endswith("/favicon.ico")]
    by_kind = collections.defaultdict(list)
    for t in rows:
        by_kind[t["kind"]].append(t)
    for kind, items in sorted(by_kind.items()):
        total = [t["end"] - t["start"] for t in items]
        print(f"\n{kind}: {len(items)} holds of a document or its sub-resources, profiled ms "
              f"(median, mean): whole {statistics.median(total):.2f}, {statistics.mean(total):.2f}")
        for leg in LEGS:
            v = [t["legs"][leg] for t in items]
            print(f"  {leg:7} {statistics.median(v):6.2f} {statistics.mean(v):6.2f}")
        for where, thread, window in (("the extension's main thread before it took the ask up", ext, "ask window"),
                                      ("the parent's main thread before it took the reply up", parent,
                                       "queue window")):
            handled, cpu, ticks = collections.Counter(), collections.Counter(), 0.0
            for t in items:
                a, b = t[window]
                handled.update(thread.handled(a, b))
                cpu.update(thread.cpu(a, b))
                ticks += sum(min(e, b) - max(s, a) for _, s, e, _ in thread.named("RefreshDriverTick")
                             if e > a and s < b)
            n = len(items)
            print(f"  {where}: CPU {sum(cpu.values()) / n:.2f} ms a hold, refresh ticks {ticks / n:.2f} ms")
            for name, ms in cpu.most_common(top):
                print(f"      {ms / n:6.2f} ms  {name[:120]}")
            print("    messages it took up first (a hold):")
            for name, count in handled.most_common(top):
                print(f"      {count / n:6.2f}  {name}")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vantle", nargs="?")
    ap.add_argument("--requests", type=int, default=24)
    ap.add_argument("--pages", default="gen-small.html,gen-table.html")
    ap.add_argument("--settle", type=float, default=6)
    ap.add_argument("--skip", type=int, default=4, help="requests sent first and not counted")
    ap.add_argument("--pref", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--host", metavar="NAME",
                    help="ask for the pages by this name instead of 127.0.0.1: one that resolves to 127.0.0.1 "
                         "(the machine's own name in /etc/hosts, say), through the browser's resolver and cache")
    ap.add_argument("--keep", metavar="FILE", help="keep the profile there")
    ap.add_argument("--analyse", metavar="FILE")
    ap.add_argument("--from", dest="since", type=float, default=0.0, metavar="MS",
                    help="with --analyse: only holds after this wall-clock time (ms since the epoch)")
    args = ap.parse_args()
    if args.analyse:
        analyse(args.analyse, args.since)
        return 0
    if not args.vantle:
        ap.error("a vantle is needed")
    binary = os.path.abspath(args.vantle)
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    pages = args.pages.split(",")
    with http_phases_run.profiled_service(binary, args.settle, keep=args.keep, prefs=list(args.pref),
                                          features="js,cpu,ipcmessages") as svc:
        # The first page (by address) has let the preference come in force.
        if args.host:
            svc.site_url = svc.site_url.replace("127.0.0.1", args.host)
        # The service's start-up (its pool's windows, the first pages in
        # tabs that never showed one) is not counted.
        for n in range(args.skip):
            svc.get(pages[n % len(pages)])
        since = time.time() * 1000
        for n in range(args.requests):
            svc.get(pages[n % len(pages)])
    profile = svc.profile
    if not os.path.exists(profile):
        sys.exit("Firefox wrote no profile")
    print(f"load average {os.getloadavg()[0]:.1f}; counted from {since:.0f}")
    analyse(profile, since)
    return 0


if __name__ == "__main__":
    sys.exit(main())
