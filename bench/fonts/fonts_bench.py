#!/usr/bin/env python3
"""What the grid fonts cost: their build time and size, and how long a page
in the real Firefox waits for them.

    fonts_bench.py [--runs N] [--xpi XPI ...]

Build: tools/fonts/make_fonts.py into a temporary directory, N times; the
median wall time. Firefox: a headless firefox-esr with each XPI installed as
a temporary add-on (the program's own archive by default) loads a small
page N times, each in a new tab as the HTTP service does; the figure is the
time from the page's navigation start until both fonts have loaded
(document.fonts "loadingdone"), median and range. Run under tools/isolated.sh
on a shared machine; Firefox uses a free Marionette port.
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
  document.fonts.addEventListener('loadingdone', () => {
    if (document.fonts.status === 'loaded') window.vantleFontsDone = performance.now();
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


def firefox_waits(xpi, runs, firefox_path):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    tmp = tempfile.mkdtemp(prefix="vantle-fonts-bench-")
    firefox = HeadlessFirefox(tmp, firefox_path)
    try:
        m = firefox.start()
        addon = os.path.join(firefox.env["TMPDIR"], "vantle-webext-addon.xpi")
        shutil.copyfile(xpi, addon)
        m.command("Addon:Install", {"path": addon, "temporary": True})
        waits = []
        for run in range(runs + 1):
            m.command("WebDriver:NewWindow", {"type": "tab"})
            handles = m.command("WebDriver:GetWindowHandles")
            handles = handles.get("value", handles) if isinstance(handles, dict) else handles
            m.command("WebDriver:SwitchToWindow", {"handle": handles[-1]})
            m.command("WebDriver:Navigate", {"url": url})
            deadline = time.monotonic() + 30
            done = None
            while time.monotonic() < deadline:
                done = m.script("return window.vantleFontsDone;")
                if done is not None:
                    break
                time.sleep(0.02)
            if done is None:
                raise RuntimeError("the fonts never loaded")
            if run > 0:  # the first load also starts the extension
                waits.append(done)
            m.command("WebDriver:CloseWindow")
            handles = m.command("WebDriver:GetWindowHandles")
            handles = handles.get("value", handles) if isinstance(handles, dict) else handles
            m.command("WebDriver:SwitchToWindow", {"handle": handles[0]})
        return waits
    finally:
        firefox.stop()
        server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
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
    for xpi in args.xpi or [os.path.join(ROOT, "build", "vantle.xpi")]:
        waits = firefox_waits(xpi, args.runs, firefox_path)
        print("%s: fonts loaded %.0f ms after navigation start, median (%.0f to %.0f) over %d new tabs" % (
            xpi, statistics.median(waits), min(waits), max(waits), len(waits)))


if __name__ == "__main__":
    main()
