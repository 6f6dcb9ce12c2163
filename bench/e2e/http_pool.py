#!/usr/bin/env python3
"""The text service's ready tabs under a stream of requests: latency, whole
replies, and how many content processes Firefox starts and ends meanwhile.

Serves the fixture site and four generated pages on loopback, starts
`vantle --http-server-mode`, then sends requests one at a time, then rounds
of 4 at once, then rounds of 16 at once (the first of them is the service's
first burst). Every plain-text reply must hold words from near the end of
its page. Content processes are counted by watching /proc for Firefox's
"Isolated Web Content" and "Web Content" process names: a service that
keeps the site's process starts few; one that loses it starts one per
request.

Run it isolated (it uses the fixed ports, and starts Firefox):

    tools/isolated.sh bench/e2e/http_pool.py [--vantle PATH] [--mixed]
        [--sequential N] [--rounds4 N] [--rounds16 N] [--pause S] [--debug]
        [--firefox-pref NAME=VALUE]... [--bare] [--profile FILE]

--mixed cycles through all nine pages instead of the small one alone;
--pause waits that long after the service first answers, so the burst
meets a service that has finished starting; --debug keeps the service's
debug.log (for bench/e2e/http_phases.py) in the working directory;
--bare then measures the fair floor on the same small page: a bare Firefox
loading it in one window, then in 4 windows at once (bench/e2e/bare_windows.py);
--profile runs the service's Firefox under the Gecko profiler (main threads,
JavaScript, CPU), keeps the profile it writes as it quits in FILE, and
prints bench/e2e/main_profile.py's summary of the rounds of 4.
The CPU time of the browser's main thread (its parent process's, which every
request's navigations share) is given per request for each stage.
"""
import argparse
import functools
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bare_windows  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE_PORT = 8099
SERVICE_PORT = 4333
CONTENT_PROCESSES = ("Isolated Web Co", "Web Content")

PAGES = [
    ("index.html", "End of the home page"),
    ("page2.html", "Back to the home page"),
    ("long.html", "Bottom of the long page"),
    ("layers.html", "Always seen"),
    ("iframe.html", "After the frame"),
    ("gen-small.html", "One short paragraph"),
    ("gen-article.html", "End of the article"),
    ("gen-table.html", "Row 300"),
    ("gen-links.html", "Link 400"),
]
SMALL = PAGES[5]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def build_site(site):
    shutil.copytree(os.path.join(ROOT, "tests", "fixtures", "site"), site)

    def page(name, title, body):
        with open(os.path.join(site, name), "w") as f:
            f.write(f"<!doctype html><html><head><meta charset=utf-8><title>{title}</title></head>"
                    f"<body>{body}</body></html>\n")

    page("gen-small.html", "Small", "<h1>Small generated page</h1><p>One short paragraph.</p>")
    sentence = "The quick brown fox jumps over the lazy dog. "
    page("gen-article.html", "Article", "<h1>A generated article</h1>" + "".join(
        f"<h2>Section {p}</h2><p>{sentence * 7}</p>" for p in range(1, 41)) + "<p>End of the article.</p>")
    page("gen-table.html", "Table", "<table border=1>" + "".join(
        f"<tr><td>Row {r}</td>" + "".join(f"<td>{r * c}</td>" for c in range(1, 5)) + "</tr>"
        for r in range(1, 301)) + "</table>")
    page("gen-links.html", "Links", "<ul>" + "".join(
        f'<li><a href="gen-small.html?{n}">Link {n}</a></li>' for n in range(1, 401)) + "</ul>")


class ProcessWatch:
    """Content processes seen and ended since the start."""

    def __init__(self):
        self.seen, self.ended, self._stop = set(), set(), False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self._stop:
            now = set()
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() in CONTENT_PROCESSES:
                            now.add(int(pid))
                except OSError:
                    pass
            self.ended |= self.seen - now
            self.seen |= now
            time.sleep(0.02)

    def counts(self):
        return len(self.seen), len(self.ended)

    def stop(self):
        self._stop = True


def browser_main_thread_ms():
    """CPU ms so far of the browser's main thread (none in the namespace: 0)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "firefox-esr":
                    continue
            with open(f"/proc/{pid}/task/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return 0


def get(name, marker, timeout=40):
    """(ms, problem or None) of one plain-text request."""
    url = f"http://127.0.0.1:{SERVICE_PORT}/http://127.0.0.1:{SITE_PORT}/{name}"
    start = time.time()
    try:
        request = urllib.request.Request(url, headers={"X-Vantle-Raw-Mode": "PLAIN"})
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            body = reply.read().decode("utf-8", "replace")
    except Exception as error:  # a refused, timed-out or broken request is a failed reply
        return (time.time() - start) * 1000, f"error {error}"
    ms = (time.time() - start) * 1000
    if marker not in body:
        return ms, "cut or wrong: " + body[:120].replace("\n", " | ")
    return ms, None


def p90(values):
    ordered = sorted(values)
    return ordered[max(0, int(len(ordered) * 0.9) - 1)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vantle", default=os.path.join(ROOT, "build", "vantle"))
    parser.add_argument("--sequential", type=int, default=10)
    parser.add_argument("--rounds4", type=int, default=8)
    parser.add_argument("--rounds16", type=int, default=4)
    parser.add_argument("--pause", type=float, default=6)
    parser.add_argument("--mixed", action="store_true")
    parser.add_argument("--debug", action="store_true")
    parser.add_argument("--bare", action="store_true")
    parser.add_argument("--firefox-pref", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--profile", metavar="FILE")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vantle-http-pool-")
    site = os.path.join(work, "site")
    build_site(site)
    handler = functools.partial(QuietHandler, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", SITE_PORT), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    config = os.path.join(work, "config")
    os.makedirs(os.path.join(config, "vantle"))
    with open(os.path.join(config, "vantle", "config.toml"), "w") as f:
        prefs = ", ".join(json.dumps(pref) for pref in options.firefox_pref)
        f.write(f'[firefox]\npreferences = [{prefs}]\n'
                '[http-server]\nallowed-private-targets = ["127.0.0.0/8", "::1/128"]\n')
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=config)
    if options.profile:
        options.profile = os.path.abspath(options.profile)
        if os.path.exists(options.profile):
            os.remove(options.profile)
        env.update(MOZ_PROFILER_STARTUP="1", MOZ_PROFILER_STARTUP_FEATURES="js,cpu",
                   MOZ_PROFILER_STARTUP_FILTERS="GeckoMain", MOZ_PROFILER_SHUTDOWN=options.profile)
    args = [options.vantle, "--http-server-mode"] + (["--debug"] if options.debug else [])
    service = subprocess.Popen(args, env=env, cwd=os.getcwd() if options.debug else work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watch = ProcessWatch()
    failed = 0
    window4 = None
    try:
        deadline = time.time() + 120
        while get(*PAGES[0], timeout=10)[1]:
            if time.time() > deadline:
                print("The service never answered.")
                return 1
            time.sleep(0.5)
        time.sleep(options.pause)
        prefs = "".join(f", `{pref}`" for pref in options.firefox_pref)
        print(f"Program: `{options.vantle}`{prefs}, load average {os.getloadavg()[0]:.1f}")

        def pick(n):
            return PAGES[n % len(PAGES)] if options.mixed else SMALL

        before = watch.counts()
        cpu = browser_main_thread_ms()
        one = []
        for n in range(options.sequential):
            ms, problem = get(*pick(n))
            if problem:
                failed += 1
                print(f"one at a time, {pick(n)[0]}: {problem}", file=sys.stderr)
            one.append(ms)
        after = watch.counts()
        if one:
            print(f"one at a time: {len(one)} requests, median {statistics.median(one):.0f} ms, "
                  f"p90 {p90(one):.0f} ms; content processes started {after[0] - before[0]}, "
                  f"ended {after[1] - before[1]}; browser main thread "
                  f"{(browser_main_thread_ms() - cpu) / len(one):.0f} ms CPU per request")

        for clients, rounds in ((4, options.rounds4), (16, options.rounds16)):
            times, slowest = [], []
            cpu = browser_main_thread_ms()
            began = time.time() * 1000
            for r in range(rounds):
                results = [None] * clients

                def client(k, r=r, results=results):
                    page = pick(r * clients + k)
                    results[k] = (page[0],) + get(*page)

                threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                for name, ms, problem in results:
                    if problem:
                        failed += 1
                        print(f"{clients} at once, round {r + 1}, {name}: {problem}", file=sys.stderr)
                    times.append(ms)
                slowest.append(max(ms for _, ms, _ in results))
            if clients == 4 and rounds:
                window4 = (began, time.time() * 1000)
            if times:
                rounds_text = ", ".join(f"{ms:.0f}" for ms in slowest)
                print(f"{clients} at once: {len(times)} requests, median {statistics.median(times):.0f} ms, "
                      f"p90 {p90(times):.0f} ms; browser main thread "
                      f"{(browser_main_thread_ms() - cpu) / len(times):.0f} ms CPU per request; "
                      f"slowest of each round {rounds_text} ms")
                if one:
                    print(f"  p90 with {clients} at once / one-at-a-time median = "
                          f"{p90(times) / statistics.median(one):.2f}")
        seen, ended = watch.counts()
        print(f"content processes in all: started {seen}, ended {ended}; failed replies {failed}")
    finally:
        watch.stop()
        service.terminate()
        try:
            # The profiled browser writes its profile before it ends.
            service.wait(30 if options.profile else 10)
        except subprocess.TimeoutExpired:
            service.kill()
        if options.profile:
            if not os.path.exists(options.profile):
                print(f"Firefox wrote no profile to {options.profile}.", file=sys.stderr)
            elif window4:
                print(f"Profile of the rounds of 4: bench/e2e/main_profile.py {options.profile} "
                      f"--from {window4[0]:.0f} --to {window4[1]:.0f}")
                sys.stdout.flush()
                summariser = os.path.join(ROOT, "bench", "e2e", "main_profile.py")
                subprocess.run([sys.executable, summariser, options.profile, "--top", "30",
                                "--from", f"{window4[0]:.0f}", "--to", f"{window4[1]:.0f}"])
        if options.bare:
            # The service's browser must be gone, so that the two do not share the machine.
            deadline = time.time() + 15
            while browser_main_thread_ms() and time.time() < deadline:
                time.sleep(0.2)
            url = f"http://127.0.0.1:{SITE_PORT}/{SMALL[0]}"
            alone, four, cpu = bare_windows.measure(url, 4, options.rounds4, options.sequential)
            print(f"bare Firefox, {SMALL[0]}: one window, median {statistics.median(alone):.0f} ms; "
                  f"4 windows at once, median {statistics.median(four):.0f} ms, p90 {p90(four):.0f} ms; "
                  f"p90 / one-window median = {p90(four) / statistics.median(alone):.2f}; "
                  f"p90 minus one-window median {p90(four) - statistics.median(alone):.0f} ms; "
                  f"browser main thread {cpu:.0f} ms CPU per load")
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
