#!/usr/bin/env python3
"""What each part of our extension costs a page's load, in a bare Firefox.

One headless Firefox per variant of the extension, all running at once, each
with one window; the page is loaded in each in turn, round by round, so every
variant meets the same moments of a shared machine. Per variant it prints the
medians of the page's navigation timing (ms from the document's time origin):
the response in, the content script's start, DOMContentLoaded, the grid fonts
in (where the variant asks for them), load, and the chrome's view of the whole
navigation (the call to the load's end).

Variants are made from a build's extension (BUILD/webext/stage): the manifest's
style sheet with its fonts as extension files or embedded, the content script
(with a first script that notes when content scripts start), and the HTTP
service's web-request listeners (the private-target guard and the load-failure
watch, bundled from webext/src). The background has no terminal, so the page
agent's registration goes unanswered unless --answer has it answered as the
real background does: what is timed is the page's own load.

    tools/isolated.sh bench/e2e/load_variants.py [--build build] [--rounds 20] \
        [--pages gen-small.html,gen-table.html] [--variants none,css,js@OTHER_BUILD/webext/stage,...] \
        [--answer]

Under the Gecko profiler (MOZ_PROFILER_STARTUP=1 ... MOZ_PROFILER_SHUTDOWN=FILE
in the environment; one variant, or the browsers write one file each in
turn) each Firefox quits cleanly so that it writes its profile; the counted
loads start at the time printed (for main_profile.py --from).
"""
import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bare_windows import LOAD_ALL  # noqa: E402
from http_phases_run import build_site, served  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "webext", "test", "support"))
from headless_firefox import HeadlessFirefox  # noqa: E402

WEBEXT = os.path.join(ROOT, "webext")

# Notes when the content scripts start, and, with `fonts`, asks for the grid
# fonts as the page agent does (loadGridFonts) and notes when they are in.
MARK = """
(() => {
  const root = document.documentElement;
  const now = () => String(performance.timeOrigin + performance.now());
  if (root) root.setAttribute("data-vt-start", now());
  if (%(fonts)s && root) {
    Promise.all(["15px DadedIvavIdir", "15px RovovEzed"].map((f) => document.fonts.load(f)))
      .then(() => root.setAttribute("data-vt-fonts", now()));
  }
})();
"""

# The HTTP service's web-request listeners as the background installs them,
# with loopback allowed (the bench's pages are on it).
GUARD = """
import { mixins } from "./src/utils/index.js";
import { TargetGuardMixin } from "./src/background/target_guard_mixin.js";
import { LoadFailureMixin } from "./src/background/load_failure_mixin.js";
class Guard extends mixins(TargetGuardMixin, LoadFailureMixin) {
  constructor() {
    super();
    this.tabs = {};
    this._is_raw_text_mode = true;
    this._is_dump = false;
    this.config = { "http-server": { "allowed-private-targets": ["127.0.0.0/8", "::1/128"] } };
  }
  log() {}
}
const guard = new Guard();
guard._addPrivateTargetGuard();
guard._addLoadFailureListeners();
"""

# With --answer, the background answers the page's registration as the real
# one does (with the tab), so the page goes on to open its port; nothing is
# sent on it.
ANSWER = """
browser.runtime.onMessage.addListener((message, sender) =>
  message === "/register" && sender.tab ? Promise.resolve(sender.tab) : undefined);
browser.runtime.onConnect.addListener(() => {});
"""

# What the HTTP service does with a tab that answered: the page follows a
# link of its own to a blank page, which keeps the site's content process.
BLANK_SELF = """
const [resolve] = arguments;
const link = document.createElement("a");
link.href = "about:blank";
link.target = "_self";
document.body.appendChild(link);
link.click();
resolve(true);
"""

# The document's timing, ms from its time origin.
TIMING = """
const nav = performance.getEntriesByType("navigation")[0];
const root = document.documentElement;
const at = (name) => root.hasAttribute(name) ? Number(root.getAttribute(name)) - performance.timeOrigin : null;
return {
  response: nav.responseEnd, start: at("data-vt-start"), dcl: nav.domContentLoadedEventStart,
  fonts: at("data-vt-fonts"), load: nav.loadEventStart, origin: performance.timeOrigin,
};
"""

# name -> (style sheet: None, "files" or "data"; content script; mark asks for fonts; web-request listeners)
# "mark" is the first script alone: what a content script's sandbox costs a
# page before any of our code runs. A variant written NAME@STAGE takes the
# content script and style sheet from another build's stage (old against
# new in one run).
VARIANTS = {
    "none": (None, False, False, False),
    "mark": (None, False, False, False),
    "css": ("files", False, False, False),
    "css+fonts": ("files", False, True, False),
    "cssdata": ("data", False, False, False),
    "cssdata+fonts": ("data", False, True, False),
    "js": (None, True, False, False),
    "css+js": ("files", True, True, False),
    "cssdata+js": ("data", True, True, False),
    "cssdata+jsonly": ("data", True, False, False),
    "guard": (None, False, False, True),
    "full": ("files", True, True, True),
    "fulldata": ("data", True, True, True),
}
COLUMNS = [("response", "response in"), ("start", "script starts"), ("dcl", "DOMContentLoaded"),
           ("fonts", "fonts in"), ("load", "load"), ("total", "navigation")]


def embedded_css(stage):
    """The style sheet with each font as a data: address."""
    with open(os.path.join(WEBEXT, "assets", "styles.css"), encoding="utf-8") as f:
        css = f.read()
    for name in ("DadedIvavIdir", "RovovEzed"):
        with open(os.path.join(stage, "assets", f"{name}.ttf"), "rb") as f:
            data = base64.b64encode(f.read()).decode()
        css = css.replace(f"url('/assets/{name}.ttf')", f"url('data:font/ttf;base64,{data}')")
    return css


def file_stem(name):
    return "".join(c if c.isalnum() else "-" for c in name)


def split_variant(name, stage):
    """A variant's own name and the stage its scripts come from."""
    base, _, other = name.partition("@")
    return base, (os.path.join(os.path.abspath(other)) if other else stage)


def make_xpi(where, name, variant, stage, guard_js, answer=False):
    css, js, fonts, guard = variant
    mark_only = name.partition("@")[0] == "mark"
    files = {}
    scripts = {"matches": ["*://*/*"], "run_at": "document_start", "js": []}
    # A style sheet alone gets no script: a script is a sandbox of its own.
    if js or fonts or mark_only:
        scripts["js"].append("mark.js")
        files["mark.js"] = MARK % {"fonts": "true" if fonts else "false"}
    if js:
        scripts["js"].append("content.js")
        with open(os.path.join(stage, "content.js"), encoding="utf-8") as f:
            files["content.js"] = f.read()
    if css:
        scripts["css"] = ["assets/styles.css"]
        if css == "data":
            files["assets/styles.css"] = embedded_css(stage)
        else:
            with open(os.path.join(WEBEXT, "assets", "styles.css"), encoding="utf-8") as f:
                files["assets/styles.css"] = f.read()
    files["background.js"] = (guard_js if guard else "// nothing\n") + (ANSWER if answer else "")
    manifest = {
        "manifest_version": 2, "name": f"bench-{name}", "version": "1.0",
        "background": {"scripts": ["background.js"]},
        "web_accessible_resources": ["assets/DadedIvavIdir.ttf", "assets/RovovEzed.ttf"],
        "permissions": ["<all_urls>", "webRequest", "webRequestBlocking", "dns", "tabs"],
        "browser_specific_settings": {"gecko": {"id": f"bench-{file_stem(name)}@vantle.invalid"}},
    }
    if not scripts["js"]:
        del scripts["js"]
    if css or js or fonts or mark_only:
        manifest["content_scripts"] = [scripts]
    path = os.path.join(where, f"{file_stem(name)}.xpi")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("manifest.json", json.dumps(manifest))
        for file, text in files.items():
            z.writestr(file, text)
        for font in ("DadedIvavIdir.ttf", "RovovEzed.ttf"):
            z.write(os.path.join(stage, "assets", font), f"assets/{font}")
    return path


def bundle_guard(where):
    out = os.path.join(where, "guard.js")
    script = (
        "import { bundleScript } from './build.mjs';\n"
        f"await bundleScript({{ entry: 'bench-guard.js', contents: {json.dumps(GUARD)}, outfile: {json.dumps(out)} }});\n"
    )
    subprocess.run(["node", "--input-type=module", "-e", script], cwd=WEBEXT, check=True)
    with open(out, encoding="utf-8") as f:
        return f.read()


class Browser:
    """A headless Firefox with `xpi` installed (or none)."""

    def __init__(self, where, xpi, prefs=()):
        self.firefox = HeadlessFirefox(tempfile.mkdtemp(prefix="ff-", dir=where), "firefox-esr")
        self.marionette = self.firefox.start(prefs=[("xpinstall.signatures.required", False), *prefs])
        if xpi:
            self.marionette.command("Addon:Install", {"path": xpi, "temporary": True})

    def load(self, url, blank=False):
        m = self.marionette
        if blank:
            m.command("Marionette:SetContext", {"value": "content"})
            m.command("WebDriver:ExecuteAsyncScript", {"script": BLANK_SELF, "args": []})
            deadline = time.time() + 10
            while m.command("WebDriver:GetCurrentURL")["value"] != "about:blank" and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(0.05)
        m.command("Marionette:SetContext", {"value": "chrome"})
        total = m.command("WebDriver:ExecuteAsyncScript", {"script": LOAD_ALL, "args": [url, 1], "scriptTimeout": 30000})
        m.command("Marionette:SetContext", {"value": "content"})
        # The page may have gone on (an extension's script takes time to settle).
        timing = m.command("WebDriver:ExecuteScript", {"script": TIMING, "args": []})["value"]
        timing["total"] = total["value"][0]
        return timing

    def close(self):
        # A profiled Firefox writes its profile only as it quits.
        if os.environ.get("MOZ_PROFILER_SHUTDOWN"):
            try:
                self.marionette.command("Marionette:SetContext", {"value": "chrome"})
                self.marionette.command("Marionette:Quit", {"flags": ["eForceQuit"]})
                self.firefox.process.wait(timeout=30)
            except Exception as error:  # noqa: BLE001 - the profile is lost, the figures are not
                print(f"no clean quit: {error}", file=sys.stderr)
        self.firefox.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--warm", type=int, default=3)
    ap.add_argument("--pages", default="gen-small.html,gen-table.html")
    ap.add_argument("--variants", default=",".join(VARIANTS))
    ap.add_argument("--blank", action="store_true", help="the page blanks itself before each load, as in the service")
    ap.add_argument("--answer", action="store_true", help="the background answers the registration with the tab")
    ap.add_argument("--pref", action="append", default=[], metavar="NAME=VALUE",
                    help="a Firefox preference (a JSON value), such as the service's dom.ipc.processCount.webIsolated=4")
    args = ap.parse_args()
    stage = os.path.join(os.path.abspath(args.build), "webext", "stage")
    names = args.variants.split(",")
    pages = args.pages.split(",")
    prefs = [(p.split("=", 1)[0], json.loads(p.split("=", 1)[1])) for p in args.pref]
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory(prefix="vt-variants-") as tmp:
        guard_js = bundle_guard(tmp)
        site = os.path.join(tmp, "site")
        build_site(site)
        browsers = {}
        with served(site) as site_url:
            try:
                for name in names:
                    base, where = split_variant(name, stage)
                    xpi = make_xpi(tmp, name, VARIANTS[base], where, guard_js, args.answer) if base != "none" else None
                    browsers[name] = Browser(tmp, xpi, prefs)
                urls = {p: f"{site_url}/{p}" for p in pages}
                for name, b in browsers.items():
                    for page in pages:
                        for _ in range(args.warm):
                            b.load(urls[page], args.blank)
                results = {(n, p): [] for n in names for p in pages}
                print(f"counted loads from {time.time() * 1000:.0f} ms since the epoch", flush=True)
                for _ in range(args.rounds):
                    for page in pages:
                        for name, b in browsers.items():
                            try:
                                results[(name, page)].append(b.load(urls[page], args.blank))
                            except RuntimeError as error:
                                # One load that never ends is left out, and said.
                                print(f"{name} {page}: {str(error)[:120]}", file=sys.stderr)
            finally:
                for b in browsers.values():
                    b.close()
    print(f"load average {os.getloadavg()[0]:.1f}")
    if os.environ.get("MOZ_PROFILER_SHUTDOWN"):
        for (name, page), rows in results.items():
            print(f"{name} {page}: document time origins (ms since the epoch) and loads: "
                  + " ".join(f"{r['origin']:.0f}+{r['load']:.0f}" for r in rows))
    for page in pages:
        print(f"\n{page}: medians of {args.rounds}, ms from the document's time origin")
        print(f"  {'variant':14}" + "".join(f"{title:>18}" for _, title in COLUMNS))
        for name in names:
            rows = results[(name, page)]
            cells = []
            for key, _ in COLUMNS:
                values = [r[key] for r in rows if r.get(key) is not None and r[key] > 0]
                cells.append(f"{statistics.median(values):18.1f}" if values else f"{'-':>18}")
            print(f"  {name:14}" + "".join(cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
