#!/usr/bin/env python3
"""Page time of the text builder in the real headless Firefox.

    tools/isolated.sh /usr/bin/python3 bench/text/text_build_bench.py XPI [--runs N]

Loads generated pages (and two of Debian's HTML documentation pages with
sidebars and sticky headers, when installed) through the archive's own
content script, with the stand-in background script of the extension's
end-to-end tests, and reads the page's own step timings from its log:
"tree walker", "position text nodes" and "serialise text frame". The page
logs a step only when it takes more than 10 ms, so a missing figure reads
"<10". Two measurements:

- the HTTP service's plain text of a 300-row table (aim: positioned in
  under 0.5 s), with the reply's parsing time;
- the first big text frame of an 80 x 40 terminal on a prose page (aim:
  under 50 ms of page time for the three steps; the two captures before
  them are the graphics builder's).
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "webext", "test", "dom"))
import firefox_content_script_e2e as harness  # noqa: E402

STEPS = ("tree walker", "position text nodes", "serialise text frame")
STEP_LINE = re.compile(r'^/log,\["[^"]*",\["(%s): ([\d.]+)ms"\]\]$' % "|".join(STEPS))
DOCS = "/usr/share/doc"
DOC_PAGES = ["nodejs/api/path.html", "python3.11/html/library/pathlib.html"]


def page(title, body):
    return '<!doctype html><html><head><meta charset="utf-8"><title>%s</title></head><body>%s</body></html>\n' % (title, body)


def build_site(directory):
    sentence = "The quick brown fox jumps over the lazy dog while the terminal keeps up. "
    article = "<h1>A generated article</h1>" + "".join(
        "<h2>Section %d</h2><p>%s</p>" % (n, sentence * 7) for n in range(1, 41)) + "<p>End of the article.</p>"
    rows = "".join("<tr><td>Row %d</td>%s</tr>" % (r, "".join("<td>%d</td>" % (r * c) for c in range(1, 5)))
                   for r in range(1, 301))
    with open(os.path.join(directory, "gen-article.html"), "w") as out:
        out.write(page("Article", article))
    with open(os.path.join(directory, "gen-table.html"), "w") as out:
        out.write(page("Table", '<h1>A generated table</h1><table border="1">%s</table>' % rows))
    if os.path.isdir(DOCS):
        os.symlink(DOCS, os.path.join(directory, "doc"))


class Bench(harness.ContentScriptInFirefox):
    results = {}

    def steps_since(self, start, end):
        found = {}
        with self.harness.lock:
            messages = self.harness.messages[start:end]
        for _, message in messages:
            match = STEP_LINE.match(message)
            if match:
                found[match.group(1)] = found.get(match.group(1), 0) + float(match.group(2))
        return found

    def record(self, name, figures):
        self.results.setdefault(name, []).append(figures)

    def test_bench(self):
        pages = [("gen-table.html", "plain"), ("gen-article.html", "tty")]
        for doc in DOC_PAGES:
            if os.path.exists(os.path.join(DOCS, doc)):
                pages += [("doc/" + doc, "plain"), ("doc/" + doc, "tty")]
        for _ in range(ARGS.runs):
            for name, mode in pages:
                if mode == "plain":
                    self.open(name, harness.raw_config("plain"))
                    i, reply = self.harness.wait_payload("/raw_text", timeout=60, start=self.page_start)
                    figures = self.steps_since(self.page_start, i + 1)
                    figures["parsing"] = reply.get("parsing_duration", 0)
                else:
                    self.open(name, harness.INTERACTIVE)
                    i, _ = self.big_text_frame()
                    figures = self.steps_since(self.page_start, i + 1)
                self.record("%s (%s)" % (name, "HTTP plain" if mode == "plain" else "terminal big frame"), figures)


def report(results):
    columns = list(STEPS) + ["parsing"]
    print("| page | " + " | ".join(columns) + " |")
    print("|---|" + "---|" * len(columns))
    for name, runs in results.items():
        cells = []
        for column in columns:
            values = [run[column] for run in runs if column in run]
            if column == "parsing" and not values:
                cells.append("")
            elif len(values) < len(runs):
                cells.append("<10" if not values else "<10 to %.0f" % max(values))
            else:
                cells.append("%.0f" % statistics.median(values))
        print("| %s | %s |" % (name, " | ".join(cells)))
    print("\nms, medians of %d runs" % ARGS.runs)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("xpi")
    parser.add_argument("--runs", type=int, default=3)
    ARGS = parser.parse_args()
    site = tempfile.mkdtemp(prefix="vantle-text-bench-")
    try:
        build_site(site)
        harness.ARGS.update(xpi=os.path.abspath(ARGS.xpi), site=site,
                            firefox=shutil.which("firefox-esr") or shutil.which("firefox") or "firefox-esr")
        for test_name in list(vars(harness.ContentScriptInFirefox)):
            if test_name.startswith("test_"):
                setattr(Bench, test_name, None)
        import unittest
        outcome = unittest.main(argv=["bench", "Bench.test_bench"], exit=False).result
        report(Bench.results)
        sys.exit(0 if outcome.wasSuccessful() else 1)
    finally:
        shutil.rmtree(site, ignore_errors=True)
