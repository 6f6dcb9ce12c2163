#!/usr/bin/env python3
"""The fair floor for concurrent requests: a bare headless Firefox (nothing of
ours in it) with N windows, navigating them all at once and waiting for each
one's load.

Four pages at once in one browser share its parent process (the browser's
window and tab bookkeeping, the compositor) and the site's content
processes; this measures what that costs Firefox itself, so the text
service's tail under concurrency can be set beside it.

Driven over Marionette in the chrome context: one command starts every
window's navigation and answers when the last load has ended, with each
window's time since the start.

    tools/isolated.sh bench/e2e/bare_windows.py URL [--windows 4] [--rounds 15] [--sequential 10]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "webext", "test", "support"))
from headless_firefox import HeadlessFirefox  # noqa: E402

# Loads every given window at once; resolves with each one's ms to its load.
LOAD_ALL = """
const [url, count, resolve] = arguments;
const windows = [...Services.wm.getEnumerator("navigator:browser")].slice(0, count);
const start = performance.now();
const { STATE_STOP, STATE_IS_WINDOW } = Ci.nsIWebProgressListener;
Promise.all(windows.map((win) => new Promise((done) => {
  const browser = win.gBrowser.selectedBrowser;
  const listener = {
    QueryInterface: ChromeUtils.generateQI(["nsIWebProgressListener", "nsISupportsWeakReference"]),
    onStateChange(progress, request, flags) {
      if (progress.isTopLevel && (flags & STATE_STOP) && (flags & STATE_IS_WINDOW)) {
        browser.removeProgressListener(listener);
        done(performance.now() - start);
      }
    },
    onLocationChange() {}, onProgressChange() {}, onStatusChange() {}, onSecurityChange() {},
    onContentBlockingEvent() {},
  };
  browser.addProgressListener(listener, Ci.nsIWebProgress.NOTIFY_STATE_WINDOW);
  browser.fixupAndLoadURIString(url, { triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal() });
}))).then(resolve);
"""


class BareWindows:
    """A bare Firefox with `windows` browser windows, killed on close()."""

    def __init__(self, windows):
        self.dir = tempfile.mkdtemp(prefix="vantle-bare-windows-")
        self.firefox = HeadlessFirefox(self.dir, "firefox-esr")
        self.marionette = self.firefox.start()
        for _ in range(windows - 1):
            self.marionette.command("WebDriver:NewWindow", {"type": "window"})
        self.marionette.command("Marionette:SetContext", {"value": "chrome"})

    def main_thread_ms(self):
        """CPU ms so far of the browser's main thread."""
        pid = self.firefox.process.pid
        with open(f"/proc/{pid}/task/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")

    def load(self, url, count):
        """Each window's ms to its load, `count` windows navigated at once."""
        reply = self.marionette.command("WebDriver:ExecuteAsyncScript",
                                        {"script": LOAD_ALL, "args": [url, count], "scriptTimeout": 60000})
        return reply["value"]

    def close(self):
        self.firefox.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def p90(values):
    ordered = sorted(values)
    return ordered[max(0, int(len(ordered) * 0.9) - 1)]


def measure(url, windows=4, rounds=15, sequential=10, warm=3):
    """(one-at-a-time ms list, N-at-once ms list, the browser main thread's CPU
    ms per load when N at once) of a bare Firefox."""
    bare = BareWindows(windows)
    try:
        for _ in range(warm):
            bare.load(url, windows)
        one = [bare.load(url, 1)[0] for _ in range(sequential)]
        cpu = bare.main_thread_ms()
        many = [ms for _ in range(rounds) for ms in bare.load(url, windows)]
        return one, many, (bare.main_thread_ms() - cpu) / len(many)
    finally:
        bare.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url")
    parser.add_argument("--windows", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--sequential", type=int, default=10)
    options = parser.parse_args()
    one, many, cpu = measure(options.url, options.windows, options.rounds, options.sequential)
    print(f"bare Firefox, one at a time: median {statistics.median(one):.0f} ms; "
          f"{options.windows} windows at once: median {statistics.median(many):.0f} ms, p90 {p90(many):.0f} ms; "
          f"p90 / one-at-a-time median = {p90(many) / statistics.median(one):.2f}; "
          f"browser main thread {cpu:.0f} ms CPU per load")
    return 0


if __name__ == "__main__":
    sys.exit(main())
