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
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MARIONETTE_PORT = 2828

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


class Marionette:
    def __init__(self, port, timeout=60):
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        self.sock.settimeout(60)
        self.buffer = b""
        self.next_id = 1
        self._read()  # greeting

    def _read(self):
        while b":" not in self.buffer:
            self.buffer += self._recv()
        length, rest = self.buffer.split(b":", 1)
        while len(rest) < int(length):
            rest += self._recv()
        self.buffer = rest[int(length):]
        return json.loads(rest[:int(length)])

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("Marionette closed the connection")
        return chunk

    def command(self, name, params=None):
        ident = self.next_id
        self.next_id += 1
        body = json.dumps([0, ident, name, params or {}]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            reply = self._read()
            if reply[0] == 1 and reply[1] == ident:
                if reply[2]:
                    raise RuntimeError(f"{name}: {reply[2]}")
                return reply[3]


class BareWindows:
    """A bare Firefox with `windows` browser windows, killed on close()."""

    def __init__(self, windows):
        self.dir = tempfile.mkdtemp(prefix="vantle-bare-windows-")
        profile = os.path.join(self.dir, "profile")
        os.makedirs(profile)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write('user_pref("marionette.port", %d);\n' % MARIONETTE_PORT)
            f.write('user_pref("browser.shell.checkDefaultBrowser", false);\n')
            f.write('user_pref("browser.startup.homepage_override.mstone", "ignore");\n')
            f.write('user_pref("datareporting.policy.dataSubmissionEnabled", false);\n')
        env = dict(os.environ, HOME=self.dir, TMPDIR=self.dir, MOZ_HEADLESS="1")
        self.process = subprocess.Popen(
            ["firefox-esr", "--headless", "--marionette", "-remote-allow-system-access", "--no-remote", "--profile", profile],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.marionette = Marionette(MARIONETTE_PORT)
        self.marionette.command("WebDriver:NewSession", {"capabilities": {}})
        for _ in range(windows - 1):
            self.marionette.command("WebDriver:NewWindow", {"type": "window"})
        self.marionette.command("Marionette:SetContext", {"value": "chrome"})

    def main_thread_ms(self):
        """CPU ms so far of the browser's main thread."""
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")

    def load(self, url, count):
        """Each window's ms to its load, `count` windows navigated at once."""
        reply = self.marionette.command("WebDriver:ExecuteAsyncScript",
                                        {"script": LOAD_ALL, "args": [url, count], "scriptTimeout": 60000})
        return reply["value"]

    def close(self):
        try:
            os.killpg(self.process.pid, 9)
        except OSError:
            pass
        self.process.wait()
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
