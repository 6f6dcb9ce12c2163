#!/usr/bin/env python3
"""What the grid fonts cost: their build time and size, and how long a page
in the real Firefox waits for them.

    fonts_bench.py [--runs N] [--rounds R] [--sites] [--xpi XPI ...]

Build: tools/fonts/make_fonts.py into a temporary directory, N times; the
median wall time. Firefox: a headless firefox-esr with each XPI installed as
a temporary add-on (the program's own archive by default) loads a small
page N times, each in a new tab as the HTTP service does; the figures are
the time from the page's navigation start until both fonts have loaded
(document.fonts "loadingdone"), and how long after DOMContentLoaded that
was (what the page's first big frames wait), medians and ranges. With
--sites every tab's page is on a site of its own (127.0.0.2, .3, ...), so
each tab starts a new content process that loads the fonts afresh, as the
text service's requests do. R rounds, each a new Firefox per XPI, the XPIs
taking turns, so that a machine's changing load falls on all of them. Run
under tools/isolated.sh on a shared machine; Firefox uses a free
Marionette port.
"""

import argparse
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "webext", "test", "support"))
from headless_firefox import HeadlessFirefox  # noqa: E402

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>fonts</title>
<script>
  window.vantleFontsDone = null;
  window.vantleContentLoaded = null;
  document.addEventListener('DOMContentLoaded', () => { window.vantleContentLoaded = performance.now(); });
  document.fonts.addEventListener('loadingdone', () => {
    if (document.fonts.status === 'loaded' && window.vantleFontsDone === null) {
      window.vantleFontsDone = performance.now();
    }
  });
</script></head>
<body><p>Plain text, \xe4\xb8\xad\xe6\x96\x87 and \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4.</p>
<p class="vantle-hide-text">hidden</p></body></html>"""


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def build_times(runs):
    times = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as out:
            start = time.monotonic()
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "fonts", "make_fonts.py"), "--outdir", out],
                           check=True)
            times.append(time.monotonic() - start)
            sizes = {name: os.path.getsize(os.path.join(out, name)) for name in sorted(os.listdir(out))}
    return times, sizes


def serve(address):
    server = http.server.ThreadingHTTPServer((address, 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://%s:%d/" % (address, server.server_address[1])


def firefox_waits(xpi, runs, firefox_path, sites):
    """[(fonts loaded, fonts loaded - DOMContentLoaded)] in ms, one a tab."""
    # An IP address is a site of its own: a tab on a new one gets a new
    # content process. The first load (it also starts the extension) is
    # not counted.
    addresses = ["127.0.0.%d" % (2 + n) for n in range(runs + 1)] if sites else ["127.0.0.1"]
    servers = [serve(address) for address in addresses]
    tmp = tempfile.mkdtemp(prefix="vantle-fonts-bench-")
    firefox = HeadlessFirefox(tmp, firefox_path)
    try:
        m = firefox.start()
        addon = os.path.join(firefox.env["TMPDIR"], "vantle-webext-addon.xpi")
        shutil.copyfile(xpi, addon)
        m.command("Addon:Install", {"path": addon, "temporary": True})
        waits = []
        for run in range(runs + 1):
            url = servers[run % len(servers)][1]
            m.command("WebDriver:NewWindow", {"type": "tab"})
            handles = m.command("WebDriver:GetWindowHandles")
            handles = handles.get("value", handles) if isinstance(handles, dict) else handles
            m.command("WebDriver:SwitchToWindow", {"handle": handles[-1]})
            m.command("WebDriver:Navigate", {"url": url})
            deadline = time.monotonic() + 30
            done = None
            while time.monotonic() < deadline:
                done = m.script("return window.vantleFontsDone === null ? null :"
                                " [window.vantleFontsDone, window.vantleContentLoaded];")
                if done is not None:
                    break
                time.sleep(0.02)
            if done is None:
                raise RuntimeError("the fonts never loaded")
            if run > 0:
                fonts, content_loaded = done
                waits.append((fonts, fonts - content_loaded))
            m.command("WebDriver:CloseWindow")
            handles = m.command("WebDriver:GetWindowHandles")
            handles = handles.get("value", handles) if isinstance(handles, dict) else handles
            m.command("WebDriver:SwitchToWindow", {"handle": handles[0]})
        return waits
    finally:
        firefox.stop()
        for server, _ in servers:
            server.shutdown()
            server.server_close()
        shutil.rmtree(tmp, ignore_errors=True)


def describe(values):
    return "%.0f ms (%.0f to %.0f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="builds, and tabs per Firefox")
    parser.add_argument("--rounds", type=int, default=1, help="Firefoxes per archive, taking turns")
    parser.add_argument("--sites", action="store_true", help="each tab on a site of its own: a new content process")
    parser.add_argument("--xpi", action="append", help="archives to compare (default: build/vantle.xpi)")
    parser.add_argument("--no-build", action="store_true", help="skip the build timing")
    args = parser.parse_args()
    if not args.no_build:
        times, sizes = build_times(args.runs)
        print("font build: median %.2f s (%.2f to %.2f) over %d runs" % (
            statistics.median(times), min(times), max(times), len(times)))
        for name, size in sizes.items():
            print("  %s: %d bytes" % (name, size))
    firefox_path = os.environ.get("VANTLE_FIREFOX") or shutil.which("firefox-esr") or "firefox"
    xpis = args.xpi or [os.path.join(ROOT, "build", "vantle.xpi")]
    waits = {xpi: [] for xpi in xpis}
    for round_ in range(args.rounds):
        for xpi in xpis if round_ % 2 == 0 else reversed(xpis):
            waits[xpi].extend(firefox_waits(xpi, args.runs, firefox_path, args.sites))
    print("%s; load average %.1f" % ("a new site (content process) each tab" if args.sites else "one site", os.getloadavg()[0]))
    for xpi in xpis:
        print("%s (%d KB): fonts loaded %s after navigation start, %s after DOMContentLoaded; %d new tabs" % (
            xpi, os.path.getsize(xpi) // 1024, describe([w[0] for w in waits[xpi]]),
            describe([w[1] for w in waits[xpi]]), len(waits[xpi])))


if __name__ == "__main__":
    main()
