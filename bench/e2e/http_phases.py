#!/usr/bin/env python3
"""Where the HTTP service's time goes, from a debug log.

With --debug every raw-text reply logs when its steps happened: the
background's (request received, tab taken, navigated, page registered,
channel open, reply relayed) and the page's own (the browser's navigation
timing, the content script's start, registration, configuration, load, fonts,
the render delay, measuring, placing, serialising). This prints, for each
step, the median time since the program sent the request, over every
request in the log, apart for the requests that ran alone and those that
ran beside others (their time from send to reply overlapped another's), so
the step that grows under concurrency shows.

    vantle --http-server-mode --debug   (then send requests)
    bench/e2e/http_phases.py debug.log
"""
import datetime
import json
import re
import statistics
import sys

ORDER = [
    ("sent", "program sends /raw_text_request"),
    ("bg.received", "background has it"),
    ("bg.taken", "a ready tab is taken"),
    ("bg.navigated", "the tab's navigation has started"),
    ("pg.requestStart", "the page's request goes out"),
    ("pg.responseEnd", "its response is in"),
    ("pg.agent", "the content script starts"),
    ("pg.fonts", "the grid fonts are in"),
    ("pg.domInteractive", "the document is parsed"),
    ("pg.registering", "it sends its registration"),
    ("bg.registered", "the page has registered"),
    ("pg.registered", "the page has the reply"),
    ("pg.connected", "its channel is open"),
    ("pg.config", "it has its configuration"),
    ("pg.domContentLoadedEventStart", "DOMContentLoaded"),
    ("pg.load", "load"),
    ("pg.building", "its build starts (configured and loaded)"),
    ("pg.warming", "its warm-up starts (a build thrown away)"),
    ("pg.warmed", "its warm-up is over"),
    ("pg.delayed", "the render delay is over"),
    ("pg.measured", "the page is measured"),
    ("pg.hidden", "its text is hidden again"),
    ("pg.walked", "its text nodes are found"),
    ("pg.placed", "the text is placed"),
    ("pg.rows", "its rows are written"),
    ("pg.zone", "zone"),
    ("pg.date", "date"),
    ("pg.wrapped", "wrapped"),
    ("pg.serialised", "the reply is written"),
    ("bg.replied", "the background relays it"),
    ("answered", "the program has it"),
]


def log_time(line):
    match = re.match(r"time=(\S+)", line)
    stamp = datetime.datetime.fromisoformat(match.group(1).replace("Z", "+00:00"))
    return stamp.timestamp() * 1000


def unquote(text):
    return json.loads(text.replace('\\"', '"'))


def requests(lines):
    sent, urls, answered, background, pages = {}, {}, {}, [], {}
    for line in lines:
        if m := re.search(r'"TTY sending" message="?/raw_text_request,([0-9A-F-]+),[A-Z]+,([^" ]*)', line):
            sent[m.group(1)] = log_time(line)
            urls[m.group(1)] = m.group(2)
        elif m := re.search(r'msg="Raw text for" RequestID=([0-9A-F-]+)', line):
            answered[m.group(1)] = log_time(line)
        elif m := re.search(r'Tab (\d+): raw text ([0-9A-F-]+) phases,(\{.*\})"$', line):
            background.append((m.group(1), m.group(2), unquote(m.group(3))))
        elif m := re.search(r'command="\[\\"(\d+)\\",\\"Raw text phases\\",(\{.*\})\]"$', line):
            pages.setdefault(m.group(1), []).append(unquote(m.group(2)))
    for tab, request, steps in background:
        if request not in sent:
            continue
        # The page's line of the same tab written last before the relay (a
        # tab serves request after request).
        before = [p for p in pages.get(tab, []) if 0 <= steps["replied"] - p.get("serialised", -1e18) < 2000]
        if not before:
            continue
        page = max(before, key=lambda p: p["serialised"])
        row = {"sent": sent[request], "url": urls[request]}
        row.update({"bg." + k: v for k, v in steps.items()})
        row.update({"pg." + k: v for k, v in page.items()})
        if request in answered:
            row["answered"] = answered[request]
        yield row


def overlapping(rows):
    """How many other requests each one shared its time with."""
    ends = [r.get("answered", r.get("bg.replied", r["sent"])) for r in rows]
    for n, row in enumerate(rows):
        row["others"] = sum(1 for m, other in enumerate(rows)
                            if m != n and other["sent"] < ends[n] and row["sent"] < ends[m])


def report(rows, title=None):
    print(f"{title + ': ' if title else ''}{len(rows)} requests; ms since the program sent each request "
          "(median, 10th and 90th percentile)")
    for key, what in ORDER:
        values = sorted(r[key] - r["sent"] for r in rows if key in r)
        if values:
            p10 = values[len(values) // 10]
            p90 = values[len(values) * 9 // 10]
            print(f"  {statistics.median(values):7.0f} {p10:7.0f} {p90:7.0f}  {what}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
        rows = list(requests(log.read().splitlines()))
    overlapping(rows)
    alone = [r for r in rows if r["others"] == 0]
    beside = [r for r in rows if r["others"] > 0]
    if alone and beside:
        report(alone, "alone")
        report(beside, "beside others")
    else:
        report(rows)


if __name__ == "__main__":
    main()
