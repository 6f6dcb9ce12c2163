#!/usr/bin/env python3
"""Where a text-service request's time goes, for one or more builds side by side.

Starts each given `vantle` in turn with --http-server-mode --debug on a fresh
home, sends it ROUNDS rounds of requests (each page of PAGES once per round, one
at a time), then reads its debug log with http_phases.py. Builds take turns
round by round, so all meet the same moments of a shared machine. Prints, for
each build, the client's median latency per page and the median of each step.

Binds the fixed ports 2828, 3334 and 4333: run it inside tools/isolated.sh.

    tools/isolated.sh bench/e2e/http_phases_run.py [--rounds N] [--pages a.html,b.html] VANTLE...

A VANTLE written PATH::NAME=VALUE,NAME=VALUE runs that build with those
Firefox preferences (`firefox.preferences`), as a variant of its own.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_phases  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE = os.path.join(ROOT, "tests", "fixtures", "site")
PORT = 4333


def html_page(title, body):
    return f'<!doctype html><html><head><meta charset="utf-8"><title>{title}</title></head><body>{body}</body></html>\n'


def build_site(where):
    shutil.copytree(SITE, where)
    pages = {
        "gen-small.html": html_page("Small", "<h1>Small generated page</h1><p>One short paragraph.</p>"),
        "gen-table.html": html_page(
            "Table",
            '<h1>A generated table</h1><table border="1">'
            + "".join(
                f"<tr><td>Row {r}</td>" + "".join(f"<td>{r * c}</td>" for c in range(1, 5)) + "</tr>"
                for r in range(1, 301)
            )
            + "</table>",
        ),
    }
    sentence = "The quick brown fox jumps over the lazy dog while the terminal keeps up. "
    pages["gen-article.html"] = html_page(
        "Article",
        "<h1>A generated article</h1>"
        + "".join(f"<h2>Section {p}</h2><p>{sentence * 7}</p>" for p in range(1, 41))
        + "<p>End of the article.</p>",
    )
    pages["gen-links.html"] = html_page(
        "Links",
        "<h1>Generated links</h1><ul>"
        + "".join(f'<li><a href="gen-small.html?{n}">Link {n}</a></li>' for n in range(1, 401))
        + "</ul>",
    )
    for name, text in pages.items():
        with open(os.path.join(where, name), "w", encoding="utf-8") as f:
            f.write(text)


@contextlib.contextmanager
def served(site):
    """The folder `site` served on a free loopback port; yields its address."""
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "-d", site],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, time.time() + 10)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline):
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Service:
    def __init__(self, binary, site_url, settle, prefs=()):
        self.home = tempfile.mkdtemp(prefix="vt-phases-")
        os.makedirs(os.path.join(self.home, ".config", "vantle"))
        with open(os.path.join(self.home, ".config", "vantle", "config.toml"), "w") as f:
            if prefs:
                f.write(f'[firefox]\npreferences = [{", ".join(json.dumps(p) for p in prefs)}]\n')
            f.write('[http-server]\nallowed-private-targets = ["127.0.0.0/8", "::1/128"]\n')
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        self.proc = subprocess.Popen(
            [binary, "--http-server-mode", "--debug"],
            cwd=self.home, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True,
        )
        self.site_url = site_url
        if not wait_port(PORT, time.time() + 30):
            self.stop()
            sys.exit(f"{binary}: the service did not listen on {PORT}")
        # The extension connects some time after the port opens; the first
        # page is not counted.
        deadline = time.time() + 60
        while not self.ready():
            if time.time() > deadline:
                self.stop()
                sys.exit(f"{binary}: the extension did not connect")
            time.sleep(0.05)
        self.get("gen-small.html")
        # The service opens its pool's windows one at a time after it starts;
        # requests sent meanwhile would time that instead of themselves.
        time.sleep(settle)

    def ready(self):
        req = urllib.request.Request(f"http://127.0.0.1:{PORT}/", headers={"User-Agent": "GoogleHC/1.0"})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def get(self, page, timeout=30):
        t = time.monotonic()
        req = urllib.request.Request(f"http://127.0.0.1:{PORT}/{self.site_url}/{page}", headers={"Host": "text.vantle.invalid"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            body = r.read()
        return (time.monotonic() - t) * 1000, body

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=15)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        log = os.path.join(self.home, "debug.log")
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        shutil.rmtree(self.home, ignore_errors=True)
        return lines


@contextlib.contextmanager
def profiled_service(binary, settle, keep=None, prefs=(), features="js,cpu"):
    """A service under the Gecko profiler (main threads, `features`) on a
    fresh copy of the site; yields it, then ends it so that Firefox writes its
    profile: to `keep` when given, else to a file of its own. Afterwards the
    service's `profile` is that file's path and `lines` its debug log."""
    profile = os.path.abspath(keep) if keep else os.path.join(tempfile.mkdtemp(prefix="vt-profile-"), "profile.json")
    if os.path.exists(profile):
        os.remove(profile)
    os.environ.update(MOZ_PROFILER_STARTUP="1", MOZ_PROFILER_STARTUP_FEATURES=features,
                      MOZ_PROFILER_STARTUP_FILTERS="GeckoMain", MOZ_PROFILER_SHUTDOWN=profile)
    with tempfile.TemporaryDirectory(prefix="vt-profiled-") as tmp:
        site = os.path.join(tmp, "site")
        build_site(site)
        with served(site) as site_url:
            svc = Service(binary, site_url, settle, prefs=prefs)
            svc.profile = profile
            try:
                yield svc
            finally:
                # Firefox writes its profile as it quits; the program ends it.
                svc.proc.send_signal(signal.SIGTERM)
                try:
                    svc.proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    pass
                svc.lines = svc.stop()


# Spans between two steps of one request, ms: what each stretch of the path
# costs, without the noise of the steps before it.
SPANS = [
    ("program -> background", "sent", "bg.received"),
    ("script start -> configuration", "pg.agent", "pg.config"),
    ("configuration after load by", "pg.load", "pg.config"),
    ("render delay over -> reply written", "pg.delayed", "pg.serialised"),
    ("reply written -> program has it", "pg.serialised", "answered"),
    ("render delay over -> program has it", "pg.delayed", "answered"),
]


def spans(rows):
    out = []
    for name, a, b in SPANS:
        values = [r[b] - r[a] for r in rows if a in r and b in r]
        if values:
            out.append(f"{name} {statistics.median(values):.0f}")
    return ", ".join(out)


def with_absolute_path(variant):
    """PATH[::PREFERENCES] with PATH made absolute."""
    path, sep, prefs = variant.partition("::")
    return os.path.abspath(path) + sep + prefs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--pages", default="gen-small.html,index.html,gen-article.html,gen-table.html")
    ap.add_argument("--settle", type=float, default=4, help="seconds between the first request and the counted ones")
    ap.add_argument("--detail", action="store_true", help="every step, page by page")
    ap.add_argument("--skip", type=int, default=1,
                    help="requests of each service not counted (the first waits for the extension; the next few "
                         "meet the pool's windows still opening)")
    ap.add_argument("--pause", type=float, default=0, help="seconds between one request's reply and the next request")
    ap.add_argument("--keep-logs", metavar="DIR", help="copy each service's debug log there")
    ap.add_argument("vantle", nargs="+")
    args = ap.parse_args()
    pages = args.pages.split(",")
    args.vantle = [with_absolute_path(b) for b in args.vantle]
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        site = os.path.join(tmp, "site")
        build_site(site)
        with served(site) as site_url:
            latency = {b: {p: [] for p in pages} for b in args.vantle}
            logs = {b: [] for b in args.vantle}
            for _ in range(args.rounds):
                for binary in args.vantle:
                    path, _, prefs = binary.partition("::")
                    svc = Service(path, site_url, args.settle, prefs=[p for p in prefs.split(",") if p])
                    try:
                        for page in pages:
                            time.sleep(args.pause)
                            ms, _ = svc.get(page)
                            latency[binary][page].append(ms)
                    finally:
                        lines = svc.stop()
                        if args.keep_logs:
                            os.makedirs(args.keep_logs, exist_ok=True)
                            name = f"{len(os.listdir(args.keep_logs)):02d}-{os.path.basename(os.path.dirname(binary))}.log"
                            with open(os.path.join(args.keep_logs, name), "w", encoding="utf-8") as f:
                                f.write("\n".join(lines) + "\n")
                        rows = sorted(http_phases.requests(lines), key=lambda r: r["sent"])
                        logs[binary] += rows[args.skip:]

    print(f"load average {os.getloadavg()[0]:.1f}")
    for binary in args.vantle:
        print(f"\n== {binary}")
        print("  client latency, median ms: " + ", ".join(f"{p} {statistics.median(v):.0f}" for p, v in latency[binary].items()))
        rows = logs[binary]
        for page in pages:
            mine = [r for r in rows if r["url"].endswith("/" + page)]
            if mine:
                print(f"  {page}: median ms: {spans(mine)}")
                if args.detail:
                    http_phases.report(mine)
        print(f"  all {len(rows)} requests: {spans(rows)}")
        http_phases.report(rows)


if __name__ == "__main__":
    main()
