"""Text fidelity of Vantle's plain-text service against Firefox's own text.

Copies a dozen pages of Debian's HTML documentation (with the style sheets,
scripts and pictures they load) into a folder, serves it on loopback, and for
each page compares with `document.body.innerText` of a bare headless Firefox
at the same viewport width:

  - Vantle: the plain-text reply of `vantle --http-server-mode`;
  - w3m -dump and lynx -dump at the same column count.

Run it through bench/fidelity/run.sh, which installs the documentation and
runs this in its own network and process namespaces (Vantle's ports are
fixed). The measures are in metrics.py and README.md.
"""

import argparse
import datetime
import functools
import html.parser
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "webext", "test", "support"))

import metrics  # noqa: E402
from headless_firefox import HeadlessFirefox  # noqa: E402

CELL_WIDTH = 9  # CSS px of one column in Vantle's grid

# Where each package keeps its HTML, and the folder it gets in the site.
PACKAGES = {
    "python": ("python3.11-doc", "/usr/share/doc/python3.11-doc/html"),
    "node": ("nodejs-doc", "/usr/share/doc/nodejs/api"),
    "postgres": ("postgresql-doc-15", "/usr/share/doc/postgresql-doc-15/html"),
    "git": ("git-doc", "/usr/share/doc/git-doc"),
    "sqlite": ("sqlite3-doc", "/usr/share/doc/sqlite3"),
    "debref": ("debian-reference-en", "/usr/share/debian-reference"),
}

# name, package folder, page (with its query), kind, extra files or folders
# the page fetches from script.
PAGES = [
    ("python-controlflow", "python", "tutorial/controlflow.html", "prose and code; sidebar from 1024 px", []),
    ("python-json", "python", "library/json.html", "reference, code; sidebar from 1024 px", []),
    ("python-search", "python", "search.html?q=bisect", "made by script (search results)", ["_sources"]),
    ("python-search-sorted", "python", "search.html?q=sorted+key", "made by script (many results)", ["_sources"]),
    ("node-path", "node", "path.html", "reference, code; sidebar from 1025 px", []),
    ("node-os", "node", "os.html", "reference, table; sidebar from 1025 px", []),
    ("pg-tutorial-join", "postgres", "tutorial-join.html", "prose, query output", []),
    ("pg-datatype-numeric", "postgres", "datatype-numeric.html", "reference tables", []),
    ("pg-functions-string", "postgres", "functions-string.html", "wide reference tables", []),
    ("git-stash", "git", "git-stash.html", "manual page, code", []),
    ("sqlite-datatype3", "sqlite", "datatype3.html", "prose, tables, script menu and contents", []),
    ("sqlite-lang-corefunc", "sqlite", "lang_corefunc.html", "reference list, script menu", []),
    ("debref-ch08", "debref", "ch08.en.html", "prose, tables, shell sessions", []),
]

TOOLS = ["vantle", "w3m", "lynx"]
BOX_DRAWING = re.compile("[\u2500-\u257f]")
ASSET_URL = re.compile(r"""url\(\s*(['"]?)([^'")]+)\1\s*\)|@import\s+(['"])([^'"]+)\3""")


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# -- the site -----------------------------------------------------------------

class AssetLinks(html.parser.HTMLParser):
    """The local files a page loads when shown: style sheets, icons, scripts,
    pictures. Links to other pages are not followed."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "link" and re.search(r"stylesheet|icon", attrs.get("rel") or "", re.I):
            self.found.append(attrs.get("href"))
        elif tag in ("script", "img", "iframe", "embed") and attrs.get("src"):
            self.found.append(attrs.get("src"))
        elif tag == "object" and attrs.get("data"):
            self.found.append(attrs.get("data"))
        if attrs.get("style"):
            self.found.extend(m.group(2) for m in ASSET_URL.finditer(attrs["style"]) if m.group(2))

    def handle_data(self, data):
        if self.lasttag == "style":
            self.found.extend(m.group(2) or m.group(4) for m in ASSET_URL.finditer(data))


def local_path(ref):
    """The path part of a relative reference, or None for anything off site."""
    if not ref or ref.startswith(("data:", "#", "//", "javascript:")):
        return None
    parsed = urllib.parse.urlsplit(ref)
    if parsed.scheme or parsed.netloc or not parsed.path:
        return None
    return urllib.parse.unquote(parsed.path)


def copy_with_assets(source_root, dest_root, page):
    """Copies one page and, transitively, what it loads (CSS: url() and
    @import). Symbolic links are followed (Debian links jQuery from
    elsewhere). Returns the files that were referred to but missing."""
    missing = []
    todo = [page]
    seen = set()
    while todo:
        rel = os.path.normpath(todo.pop())
        if rel in seen or rel.startswith(".."):
            continue
        seen.add(rel)
        source = os.path.join(source_root, rel)
        if not os.path.isfile(source):
            missing.append(rel)
            continue
        dest = os.path.join(dest_root, rel)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(source, dest)
        base = os.path.dirname(rel)
        if rel.endswith((".html", ".htm")):
            parser = AssetLinks()
            with open(source, encoding="utf-8", errors="replace") as stream:
                parser.feed(stream.read())
            refs = parser.found
        elif rel.endswith(".css"):
            with open(source, encoding="utf-8", errors="replace") as stream:
                refs = [m.group(2) or m.group(4) for m in ASSET_URL.finditer(stream.read())]
        else:
            refs = []
        for ref in refs:
            path = local_path(ref)
            if path is not None:
                todo.append(os.path.join(base, path))
    return missing


def build_site(site, pages):
    for name, package, page, _kind, extra in pages:
        source_root = PACKAGES[package][1]
        dest_root = os.path.join(site, package)
        missing = copy_with_assets(source_root, dest_root, page.split("?")[0])
        for item in extra:
            source = os.path.join(source_root, item)
            dest = os.path.join(dest_root, item)
            if os.path.isdir(source) and not os.path.isdir(dest):
                shutil.copytree(source, dest)
            elif os.path.isfile(source):
                shutil.copyfile(source, dest)
        if missing:
            log("%s: not in the package, left out: %s" % (name, ", ".join(missing)))
    with open(os.path.join(site, "width-probe.html"), "w") as probe:
        probe.write("<!DOCTYPE html><html><body><p id=w>probe</p><script>"
                    "document.getElementById('w').textContent = 'viewport ' + innerWidth + ' '"
                    " + document.documentElement.clientWidth;</script></body></html>\n")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(site):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


# -- the three outputs ----------------------------------------------------------

class Vantle:
    """build/vantle --http-server-mode with its own HOME and configuration."""

    def __init__(self, binary, tmp, port, render_delay):
        self.binary = binary
        self.port = port
        self.home = os.path.join(tmp, "vantle-home")
        shutil.rmtree(self.home, ignore_errors=True)
        config_dir = os.path.join(self.home, ".config", "vantle")
        os.makedirs(config_dir)
        os.makedirs(os.path.join(self.home, "tmp"))
        lines = ["[http-server]", "bind = \"127.0.0.1\"", "port = %d" % port, "timeout = 60",
                 "render_delay = %d" % render_delay]
        if knows_setting(binary, "http-server.allowed-private-targets"):
            # The bench serves its pages on loopback, which the service refuses by default.
            lines.append('allowed-private-targets = ["127.0.0.0/8", "::1/128"]')
        with open(os.path.join(config_dir, "config.toml"), "w") as config:
            config.write("\n".join(lines) + "\n")
        self.process = None
        self.log = None

    def start(self):
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   TMPDIR=os.path.join(self.home, "tmp"))
        self.log = open(os.path.join(self.home, "vantle.log"), "wb")
        self.process = subprocess.Popen([self.binary, "--http-server-mode", "--debug"], cwd=self.home, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def get(self, url, timeout=90):
        request = urllib.request.Request("http://127.0.0.1:%d/%s" % (self.port, url),
                                         headers={"X-Vantle-Raw-Mode": "PLAIN"})
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.read().decode("utf-8", errors="replace")

    def wait_ready(self, probe_url, deadline_s=120):
        """Until a page comes back rendered (the extension has connected)."""
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("vantle exited with status %d (log: %s)" % (self.process.returncode,
                                                                               self.log.name))
            try:
                text = self.get(probe_url, timeout=70)
                if "viewport" in text:
                    return text
            except (OSError, urllib.error.URLError):
                time.sleep(0.5)
        raise TimeoutError("vantle rendered nothing within %d s" % deadline_s)

    def stop(self):
        if self.process is not None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
            except ProcessLookupError:
                pass
            self.process = None
        if self.log is not None:
            self.log.close()


def knows_setting(binary, key):
    """Whether the program declares the setting: its settings table and schema
    are inside the program file. Older builds refuse an unknown key."""
    with open(binary, "rb") as stream:
        return key.encode() in stream.read()


def strip_service_frame(body):
    """The page's rows of a plain-text reply: without the header line (empty
    here) and the footer from the metadata line on. Also says whether the
    service cut the page."""
    truncated = "Vantle parser: the page was too large" in body
    cut = body.rfind("\n\nBuilt on ")
    if cut >= 0:
        body = body[:cut]
    if body.startswith("\n"):
        body = body[1:]
    return body, truncated


def peer_dump(tool, url, columns):
    if tool == "w3m":
        command = ["w3m", "-dump", "-cols", str(columns), "-O", "UTF-8", url]
    else:
        # -nonumbers and -nolist keep link numbers out of the text lines.
        command = ["lynx", "-dump", "-width", str(columns), "-nonumbers", "-nolist", "-display_charset=utf-8", url]
    done = subprocess.run(command, capture_output=True, timeout=120)
    text = done.stdout.decode("utf-8", errors="replace")
    if tool == "w3m":
        # w3m draws the borders of bordered tables with box-drawing characters,
        # which would sit between the words of every wrapped cell.
        text = BOX_DRAWING.sub(" ", text)
    return text


def viewport_of(text):
    found = re.search(r"viewport (\d+) (\d+)", text)
    return (int(found.group(1)), int(found.group(2))) if found else None


def size_reference_window(marionette, probe_url, inner_width):
    """Resizes the window until the viewport is `inner_width` CSS px wide."""
    width = inner_width
    for _ in range(5):
        marionette.command("WebDriver:SetWindowRect", {"width": width, "height": 900})
        marionette.command("WebDriver:Navigate", {"url": probe_url})
        got = marionette.script("return window.innerWidth;")
        if got == inner_width:
            return
        width += inner_width - got
    raise RuntimeError("could not size the reference viewport to %d px" % inner_width)


# innerText, less the fixed or absolute boxes that lie wholly off the page
# (a closed slide-in menu at left: -310px): no reader sees their text there.
READ_SEEN_TEXT = """
if (!document.body) return '';
const width = document.documentElement.scrollWidth;
for (const element of document.body.querySelectorAll('*')) {
  const position = getComputedStyle(element).position;
  if (position !== 'fixed' && position !== 'absolute') continue;
  const box = element.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) continue;
  if (box.right <= 0 || box.left + scrollX >= width || box.bottom + scrollY <= 0) {
    element.style.setProperty('display', 'none', 'important');
  }
}
return document.body.innerText;
"""


def reference_text(marionette, url, settle_s=1.5, limit_s=15):
    """innerText once the page has loaded and its text stopped changing for
    `settle_s` (pages that make their content from script, some in steps)."""
    marionette.command("WebDriver:Navigate", {"url": url})
    # innerText leaves out what `content-visibility: auto` skips until it is
    # scrolled to (the Node.js pages' sections), though a reader sees it all.
    marionette.script("const style = document.createElement('style');"
                      "style.textContent = '* { content-visibility: visible !important; }';"
                      "document.documentElement.appendChild(style);")
    deadline = time.monotonic() + limit_s
    last = marionette.script(READ_SEEN_TEXT)
    stable_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = marionette.script(READ_SEEN_TEXT)
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= settle_s:
            break
    return last


# -- the run --------------------------------------------------------------------

def format_ratio(value):
    return "n/a" if value is None else "%.3f" % value


def table(results, tools):
    head = ["page", "kind", "ref words", "ref lines"]
    for tool in tools:
        head += ["%s words" % tool, "%s lines" % tool]
    rows = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for result in results:
        cells = [result["name"], result["kind"], str(result["ref_words"]), str(result["ref_lines"])]
        for tool in tools:
            scores = result["tools"].get(tool)
            if scores is None:
                cells += ["failed", "failed"]
                continue
            mark = " (cut)" if scores.get("truncated") else ""
            cells += [format_ratio(scores["recall"]) + mark, format_ratio(scores["lines"])]
        rows.append("| " + " | ".join(cells) + " |")
    lowest = ["**lowest**", "", "", ""]
    for tool in tools:
        recalls = [r["tools"][tool]["recall"] for r in results if r["tools"].get(tool) and r["tools"][tool]["recall"] is not None]
        lines = [r["tools"][tool]["lines"] for r in results if r["tools"].get(tool) and r["tools"][tool]["lines"] is not None]
        lowest += [format_ratio(min(recalls)) if recalls else "n/a", format_ratio(min(lines)) if lines else "n/a"]
    rows.append("| " + " | ".join(lowest) + " |")
    return "\n".join(rows)


def write_missing(folder, name, tool, reference, output):
    lost = metrics.missing_lines(reference, output)
    context = metrics.Context(output)
    squeezed = metrics.squeeze(output)
    kinds = [metrics.lost_kind(line, squeezed) for line in lost]
    path = os.path.join(folder, "%s.%s.txt" % (name, tool))
    with open(path, "w", encoding="utf-8") as stream:
        stream.write("%s, %s: %d reference lines not found intact: %d where only white space differs"
                     " (spacing), %d with characters lost or others between them (broken)\n\n"
                     % (name, tool, len(lost), kinds.count("spacing"), kinds.count("broken")))
        for line, kind in zip(lost, kinds):
            stream.write("- [%s] %s\n" % (kind, line))
            stream.write(context.report(line))
            stream.write("\n")
    return path


def report(args, pages, tools, references, outputs, width, tmp):
    """Scores every output, prints the table and writes what was asked for."""
    results = []
    for name, _package, _page, kind, _extra in pages:
        reference = references[name]
        result = {"name": name, "kind": kind, "ref_words": len(metrics.words(reference)),
                  "ref_lines": len(metrics.measured_lines(reference)), "tools": {}}
        for tool in TOOLS:
            if (name, tool) not in outputs:
                continue
            text, truncated = outputs[(name, tool)]
            result["tools"][tool] = {"recall": metrics.word_recall(reference, text),
                                     "lines": metrics.line_fidelity(reference, text), "truncated": truncated}
            if args.missing:
                os.makedirs(args.missing, exist_ok=True)
                write_missing(args.missing, name, tool, reference, text)
        results.append(result)
        if args.keep and not args.rescore:
            with open(os.path.join(tmp, name + ".reference.txt"), "w", encoding="utf-8") as stream:
                stream.write(reference)
            for tool in TOOLS:
                if (name, tool) in outputs:
                    with open(os.path.join(tmp, "%s.%s.txt" % (name, tool)), "w", encoding="utf-8") as stream:
                        stream.write(outputs[(name, tool)][0])

    if args.show:
        for name, *_rest in pages:
            for tool, (text, _truncated) in [("reference", (references[name], False))] + [
                    (tool, outputs[(name, tool)]) for tool in TOOLS if (name, tool) in outputs]:
                print("==== %s: %s" % (name, tool))
                print("\n".join(row.rstrip() for row in text.rstrip().split("\n")))
        print()
    text = table(results, tools)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    print("Text fidelity at %d columns (%d CSS px), %s\n" % (args.columns, width, stamp))
    print(text)
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as stream:
            stream.write(text + "\n")
    if args.rescore:
        return
    with open(os.path.join(tmp, "results.json"), "w") as stream:
        json.dump({"columns": args.columns, "width": width, "when": stamp, "results": results}, stream, indent=1)
    if not args.keep:
        shutil.rmtree(tmp, ignore_errors=True)


def rescore(args):
    """Scores the texts that an earlier run kept (--keep), without a browser."""
    with open(os.path.join(args.rescore, "results.json")) as stream:
        kept = json.load(stream)
    args.columns = kept["columns"]
    pages, references, outputs, tools = [], {}, {}, []
    for result in kept["results"]:
        name = result["name"]
        kind = next((page[3] for page in PAGES if page[0] == name), result["kind"])
        pages.append((name, None, None, kind, []))
        with open(os.path.join(args.rescore, name + ".reference.txt"), encoding="utf-8") as stream:
            references[name] = stream.read()
        for tool in TOOLS:
            path = os.path.join(args.rescore, "%s.%s.txt" % (name, tool))
            if os.path.exists(path):
                with open(path, encoding="utf-8") as stream:
                    truncated = result["tools"].get(tool, {}).get("truncated", False)
                    outputs[(name, tool)] = (stream.read(), truncated)
                if tool not in tools:
                    tools.append(tool)
    report(args, pages, [t for t in TOOLS if t in tools], references, outputs, kept["width"], args.rescore)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vantle", default=os.path.join(ROOT, "build", "vantle"), help="the program to measure")
    parser.add_argument("--columns", type=int, default=100, help="text width (the service's http-server.columns)")
    parser.add_argument("--render-delay", type=int, default=100, help="the service's http-server.render_delay, ms")
    parser.add_argument("--pages", default="", help="comma-separated page names (default: all)")
    parser.add_argument("--missing", metavar="DIR", help="write per page and tool the lines not found, with context")
    parser.add_argument("--keep", metavar="DIR", help="keep the site, the references and every output here")
    parser.add_argument("--markdown", metavar="FILE", help="also write the table to FILE")
    parser.add_argument("--tools", default=",".join(TOOLS), help="which outputs to measure")
    parser.add_argument("--snippet", action="append", default=[], metavar="FILE.html",
                        help="measure these files (with what they load) instead of the pages; repeatable")
    parser.add_argument("--show", action="store_true", help="print every output and the reference")
    parser.add_argument("--rescore", metavar="DIR", help="score again the texts kept in DIR by --keep; runs nothing")
    args = parser.parse_args()
    if args.rescore:
        rescore(args)
        return

    if args.snippet:
        pages = []
        for number, path in enumerate(args.snippet):
            folder = "snippet%d" % number
            PACKAGES[folder] = (None, os.path.dirname(os.path.abspath(path)))
            pages.append((os.path.basename(path), folder, os.path.basename(path), "snippet", []))
    else:
        pages = [p for p in PAGES if not args.pages or p[0] in args.pages.split(",")]
    tools = [t for t in args.tools.split(",") if t]
    if not tools or set(tools) - set(TOOLS):
        sys.exit("--tools: a comma-separated choice of %s" % ", ".join(TOOLS))
    if not pages:
        sys.exit("no page matches --pages")
    if "vantle" in tools and not os.access(args.vantle, os.X_OK):
        sys.exit("%s is missing: build it first (tools/build.sh build)" % args.vantle)

    tmp = args.keep or tempfile.mkdtemp(prefix="vantle-fidelity-")
    os.makedirs(tmp, exist_ok=True)
    site = os.path.join(tmp, "site")
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(site)
    build_site(site, pages)
    server, site_port = serve(site)
    base = "http://127.0.0.1:%d/" % site_port
    probe_url = base + "width-probe.html"

    outputs = {}
    firefox = None
    vantle = None
    try:
        width = args.columns * CELL_WIDTH
        if "vantle" in tools:
            vantle = Vantle(args.vantle, tmp, 4333, args.render_delay)
            if args.columns != 100:
                with open(os.path.join(vantle.home, ".config", "vantle", "config.toml"), "a") as config:
                    config.write("columns = %d\n" % args.columns)
            vantle.start()
            log("waiting for vantle ...")
            seen = viewport_of(vantle.wait_ready(probe_url))
            if seen:
                width = seen[0]
                log("vantle's viewport: %d px wide (%d inside the scroll bar)" % seen)
            for name, package, page, _kind, _extra in pages:
                started = time.monotonic()
                try:
                    body = vantle.get(base + package + "/" + page)
                except (OSError, urllib.error.URLError) as error:
                    log("%s: vantle failed: %s" % (name, error))
                    continue
                if body.startswith("Vantle rendering aborted after"):
                    log("%s: vantle timed out" % name)
                    continue
                text, truncated = strip_service_frame(body)
                outputs[(name, "vantle")] = (text, truncated)
                log("%s: vantle %.1f s" % (name, time.monotonic() - started))
            vantle.stop()
            vantle = None

        firefox = HeadlessFirefox(os.path.join(tmp, "firefox"), os.environ.get("FIREFOX", "firefox-esr"))
        shutil.rmtree(firefox.tmp + "/profile", ignore_errors=True)
        marionette = firefox.start()
        size_reference_window(marionette, probe_url, width)
        references = {}
        for name, package, page, _kind, _extra in pages:
            references[name] = reference_text(marionette, base + package + "/" + page)
        firefox.stop()
        firefox = None

        for tool in tools:
            if tool == "vantle":
                continue
            for name, package, page, _kind, _extra in pages:
                outputs[(name, tool)] = (peer_dump(tool, base + package + "/" + page, args.columns), False)
    finally:
        if vantle is not None:
            vantle.stop()
        if firefox is not None:
            firefox.stop()
        server.shutdown()

    report(args, pages, tools, references, outputs, width, tmp)


if __name__ == "__main__":
    main()
