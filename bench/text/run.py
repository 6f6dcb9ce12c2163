#!/usr/bin/env python3
"""Cost of placing a page's text: the text builder's own steps in the real
headless Firefox, with the extension's stylesheet and grid fonts.

    bench/text/run.py XPI [--src DIR] [--runs N] [--loads N] [--fidelity]

XPI is a built vantle.xpi (only its stylesheet and fonts are used; its
scripts are left out). The text builder comes from webext/src, or from DIR
(an older copy of webext/src, to compare with). For each page it prints the
median of N builds (after one cold build, also shown; with --loads N the
cold figure is the median of N fresh loads of the page): collecting the text
nodes, placing them, and serialising. The captures are not included: a
stand-in answers the pixel questions.

With --same-as DIR it instead checks that the text builder of DIR (an older
webext/src) and ours make the same text frames (an 80 x 40 terminal's big
frame) and the same raw text (the whole page, 100 columns) on every page
here and on the fidelity pages, byte for byte but the "Built on" line, and
exits 1 if any differs: a guard for speed work.

With --fidelity it instead builds the HTTP service's plain text (100
columns) of a dozen Debian documentation pages and compares it with
Firefox's own innerText of the same page at the same width: word recall
(the share of innerText's words found in ours), and line fidelity (the
share of innerText's lines of three words or more found intact in our
text, all white space, line breaks included, folded to single spaces). A quick check beside bench/fidelity.

Pages: a generated 300-row table and a 3000-line listing with tabs in one
`pre` (the HTTP service's whole-page build), a generated article, plus three of Debian's HTML documentation pages when they
are installed (a big frame of an 80 x 40 terminal, 13 x 13 views).
"""

import argparse
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "webext", "test", "support"))
from headless_firefox import HeadlessFirefox  # noqa: E402

SENTENCE = "The quick brown fox jumps over the lazy dog while the terminal keeps up. "


def page(title, body):
    return '<!doctype html><html><head><meta charset="utf-8"><title>%s</title></head><body>%s</body></html>\n' % (title, body)


def generated_pages(directory):
    table = "<h1>A generated table</h1><table border=\"1\">"
    for r in range(1, 301):
        table += "<tr><td>Row %d</td>" % r + "".join("<td>%d</td>" % (r * c) for c in range(1, 5)) + "</tr>"
    table += "</table>"
    article = "<h1>A generated article</h1>"
    for p in range(1, 41):
        article += "<h2>Section %d</h2><p>%s</p>" % (p, SENTENCE * 7)
    article += "<p>End of the article.</p>"
    listing = "".join("%d\tcol\tsome words here\tand more %d\n" % (i, i) for i in range(3000))
    with open(os.path.join(directory, "gen-table.html"), "w") as f:
        f.write(page("Table", table))
    with open(os.path.join(directory, "gen-listing.html"), "w") as f:
        f.write(page("Listing", "<pre>%s</pre>" % listing))
    with open(os.path.join(directory, "gen-article.html"), "w") as f:
        f.write(page("Article", article))


FIDELITY_PAGES = [
    "python3.11/html/tutorial/classes.html",
    "python3.11/html/library/string.html",
    "python3.11/html/tutorial/controlflow.html",
    "postgresql-doc-15/html/sql-select.html",
    "postgresql-doc-15/html/tutorial-join.html",
    "git-doc/git-rebase.html",
    "git-doc/gittutorial.html",
    "nodejs/api/process.html",
    "sqlite3/lang_select.html",
    "sqlite3/cli.html",
    "debian-reference-common/docs/ch01.en.html",
    "debian-reference-common/docs/ch03.en.html",
]


def fold(text):
    return " ".join(text.split())


def fidelity(ours, reference):
    """(word recall, line fidelity) of our text against the reference."""
    from collections import Counter

    have = Counter(ours.split())
    want = Counter(reference.split())
    found = sum(min(n, have[w]) for w, n in want.items())
    recall = found / max(1, sum(want.values()))
    joined = fold(ours)
    lines = [fold(line) for line in reference.split("\n") if len(line.split()) >= 3]
    intact = sum(1 for line in lines if line in joined)
    return recall, intact / max(1, len(lines))


DOC_PAGES = [
    "python3.11/html/tutorial/classes.html",
    "postgresql-doc-15/html/sql-select.html",
    "git-doc/git-rebase.html",
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("xpi")
    parser.add_argument("--src", default=None)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--loads", type=int, default=1)
    parser.add_argument("--fidelity", action="store_true")
    parser.add_argument("--same-as", metavar="DIR")
    args = parser.parse_args()
    differ = 0

    tmp = tempfile.mkdtemp(prefix="vantle-text-bench-")
    try:
        site = os.path.join(tmp, "site")
        os.mkdir(site)
        generated_pages(site)
        bundle = os.path.join(tmp, "bench.js")
        command = ["node", os.path.join(HERE, "bundle.mjs"), bundle] + ([args.src] if args.src else [])
        subprocess.run(command, check=True)
        with open(bundle) as f:
            bench_script = f.read()
        if args.same_as:
            subprocess.run(["node", os.path.join(HERE, "bundle.mjs"), bundle, args.same_as], check=True)
            with open(bundle) as f:
                bench_script += "\n" + f.read().replace("__vantleTextBench", "__vantleTextBenchOld")

        xpi = os.path.join(tmp, "styles-only.xpi")
        with zipfile.ZipFile(args.xpi) as source, zipfile.ZipFile(xpi, "w") as target:
            for item in source.infolist():
                if item.filename.startswith("META-INF/"):
                    continue
                data = source.read(item.filename)
                if item.filename in ("background.js", "content.js"):
                    data = b""
                target.writestr(item.filename, data)

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=site, **k)

            def log_message(self, *a):
                pass

            def translate_path(self, path):
                if path.startswith("/doc/"):
                    return os.path.join("/usr/share/doc", path[len("/doc/"):].split("?")[0])
                return super().translate_path(path)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d/" % server.server_address[1]

        if args.same_as:
            docs = [p for p in dict.fromkeys(DOC_PAGES + FIDELITY_PAGES) if os.path.exists(os.path.join("/usr/share/doc", p))]
            cases = [(name, size, dims) for name in ["gen-table.html", "gen-listing.html", "gen-article.html"] + ["doc/" + p for p in docs]
                     for size, dims in (("big", (80, 40)), ("raw_text", (100, 30)))]
        elif args.fidelity:
            cases = [("doc/" + p, "fidelity", (100, 30)) for p in FIDELITY_PAGES if os.path.exists(os.path.join("/usr/share/doc", p))]
        else:
            cases = [("gen-table.html", "raw_text", (100, 30)), ("gen-listing.html", "raw_text", (100, 30)),
                     ("gen-article.html", "big", (80, 40))]
            cases += [("doc/" + p, "big", (80, 40)) for p in DOC_PAGES if os.path.exists(os.path.join("/usr/share/doc", p))]

        firefox = HeadlessFirefox(tmp, shutil.which("firefox-esr") or "firefox-esr")
        try:
            m = firefox.start()
            m.command("Addon:Install", {"path": xpi, "temporary": True})
            if args.fidelity:
                print("| page | word recall | line fidelity | reference lines |")
                print("|---|---|---|---|")
            elif not args.same_as:
                print("| page | build | cold: walk / place / serialise ms | median of %d: walk / place / serialise ms | nodes placed per character |" % args.runs)
                print("|---|---|---|---|---|")
            def load(name, width, height):
                m.command("WebDriver:SetWindowRect", {"width": width * 9, "height": height * 20 + 86})
                m.command("WebDriver:Navigate", {"url": base + name})
                m.command("WebDriver:ExecuteAsyncScript", {"script": "const done = arguments[arguments.length - 1]; document.fonts.ready.then(() => setTimeout(done, 300));", "args": []})
                m.script("const s = document.createElement('script'); s.textContent = arguments[0]; document.head.appendChild(s);", bench_script)

            built_on = re.compile(r"Built on [^\n]* in [0-9.e+-]+ms\.")
            for name, size, (width, height) in cases:
                load(name, width, height)
                if args.same_as:
                    made = [built_on.sub("", m.script("return window[arguments[0]](arguments[1], 1)[0].text;", fn, size))
                            for fn in ("__vantleTextBenchOld", "__vantleTextBench")]
                    same = made[0] == made[1]
                    differ += 0 if same else 1
                    print("%-60s %-8s %8d  %s" % (name, size, len(made[1]), "same" if same else "DIFFERENT"), flush=True)
                    continue
                if size == "fidelity":
                    ours = m.script("return window.__vantleTextBench('raw_text', 1)[0].text;")
                    reference = m.script("return document.body.innerText;")
                    recall, lines = fidelity(ours, reference)
                    count = sum(1 for line in reference.split("\n") if len(line.split()) >= 3)
                    print("| %s | %.3f | %.3f | %d |" % (name, recall, lines, count))
                    if os.environ.get("VANTLE_FIDELITY_DUMP"):
                        with open(os.path.join(os.environ["VANTLE_FIDELITY_DUMP"], name.replace("/", "_") + ".txt"), "w") as f:
                            f.write(ours)
                    if os.environ.get("VANTLE_FIDELITY_MISSES"):
                        joined = fold(ours)
                        for line in reference.split("\n"):
                            if len(line.split()) >= 3 and fold(line) not in joined:
                                print("    missing:", fold(line)[:160], file=sys.stderr)
                    sys.stdout.flush()
                    continue
                results = m.script("return window.__vantleTextBench(arguments[0], arguments[1]);", size, args.runs + 1)
                cold, warm = results[0], results[1:]
                # The first build on a fresh page is one sample per load: on a
                # busy machine one load says little, so take the median of several.
                colds = [cold]
                for _ in range(args.loads - 1):
                    load(name, width, height)
                    colds.append(m.script("return window.__vantleTextBench(arguments[0], 1);", size)[0])
                cold = dict(cold, **{k: statistics.median(c[k] for c in colds) for k in ("walk", "position", "serialise")})
                med = {k: statistics.median(r[k] for r in warm) for k in ("walk", "position", "serialise")}
                print("| %s | %s | %.0f / %.0f / %.0f | %.1f / %.1f / %.1f | %s |" % (
                    name, size, cold["walk"], cold["position"], cold["serialise"],
                    med["walk"], med["position"], med["serialise"],
                    "n/a" if cold["perCharacter"] is None else cold["perCharacter"]))
                sys.stdout.flush()
        finally:
            firefox.stop()
            server.shutdown()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
