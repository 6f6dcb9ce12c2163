#!/usr/bin/env python3
"""The content script in the real headless Firefox, on the fixture site.

    firefox_content_script_e2e.py XPI [SITE_DIR]

The archive's own content script, stylesheet and fonts run unchanged; its
background script is swapped for a small stand-in that plays the background
script's side of the page channel: it answers "/register", sends
"/tty_size" and "/config" when the page's port opens, posts everything the
page sends to this harness over HTTP, and relays the harness's commands to
the page. So the page agent is checked on its own, against real layout,
real captures and real events.

Nothing here binds a fixed port: the site and the collector take free
loopback ports, and Marionette picks its own (marionette.port 0). Firefox
is killed at the end, whatever happened.
"""

import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from headless_firefox import HeadlessFirefox  # noqa: E402

ARGS = {}
TTY = (80, 40)

STAND_IN_BACKGROUND = r"""
// Test stand-in for the background script: one page channel per tab.
const BASE = "http://127.0.0.1:%(port)d";
const ports = new Map();
const post = (path, body) => fetch(BASE + path, { method: "POST", body });

browser.runtime.onMessage.addListener((message, sender) => {
  if (message === "/register") return Promise.resolve(sender.tab);
  return undefined;
});

browser.runtime.onConnect.addListener(async (port) => {
  ports.set(port.name, port);
  port.onMessage.addListener((message) => post("/from_page", JSON.stringify({ tab: port.name, message })));
  port.onDisconnect.addListener(() => {
    if (ports.get(port.name) === port) ports.delete(port.name);
  });
  const config = await (await fetch(BASE + "/config")).text();
  port.postMessage("/tty_size,%(width)d,%(height)d");
  port.postMessage("/config," + config);
});

async function pump() {
  try {
    const commands = await (await fetch(BASE + "/commands")).json();
    for (const { tab, message } of commands) {
      const port = tab === "*" ? [...ports.values()].at(-1) : ports.get(String(tab));
      if (port) port.postMessage(message);
    }
  } catch (error) {
    // The harness is going away.
  }
  setTimeout(pump, 20);
}
pump();
"""


class Harness:
    """Serves the fixture site under /site/ and the stand-in's endpoints."""

    def __init__(self, site_dir):
        self.site_dir = site_dir
        self.lock = threading.Condition()
        self.messages = []  # (tab, message) in arrival order
        self.commands = []
        self.config = {}
        self.wide_font = wide_test_font()
        harness = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=harness.site_dir, **kwargs)

            def log_message(self, *args):
                pass

            def translate_path(self, path):
                parsed = urllib.parse.urlparse(path).path
                if parsed.startswith("/site/"):
                    parsed = parsed[len("/site"):]
                return super().translate_path(parsed)

            def do_GET(self):
                if self.path == "/wide-test.ttf":
                    return self._reply(harness.wide_font, "font/ttf")
                if self.path == "/config":
                    return self._reply(json.dumps(harness.config).encode())
                if self.path == "/commands":
                    with harness.lock:
                        pending, harness.commands = harness.commands, []
                    return self._reply(json.dumps(pending).encode())
                return super().do_GET()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length).decode("utf-8"))
                with harness.lock:
                    harness.messages.append((body["tab"], body["message"]))
                    harness.lock.notify_all()
                self._reply(b"{}")

            def _reply(self, body, kind="application/json"):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, page):
        return "http://127.0.0.1:%d/site/%s" % (self.port, page)

    def send(self, message, tab="*"):
        with self.lock:
            self.commands.append({"tab": tab, "message": message})

    def reset(self, config):
        with self.lock:
            self.messages = []
            self.commands = []
            self.config = config

    def wait_for(self, predicate, timeout=30, start=0):
        """The first message from index `start` on for which predicate holds,
        as (index, tab, message)."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for i in range(start, len(self.messages)):
                    tab, message = self.messages[i]
                    if predicate(tab, message):
                        return i, tab, message
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    tail = [m[:160] for _, m in self.messages[-15:]]
                    raise AssertionError("no such message in time; last ones: %r" % (tail,))
                self.lock.wait(remaining)

    def wait_payload(self, command, where=lambda p: True, timeout=30, start=0):
        prefix = command + ","

        def match(tab, message):
            if not message.startswith(prefix):
                return False
            return where(json.loads(message[len(prefix):]))

        i, tab, message = self.wait_for(match, timeout, start)
        return i, json.loads(message[len(prefix):])

    def count(self):
        with self.lock:
            return len(self.messages)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wide_test_font():
    """A font in which the wide characters of the code page advance two
    cells (1200 units at 15 px: 18 px) and the combining acute accent
    none: the advances that the grid fonts give them. No outlines."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    import io

    advances = {c: 600 for c in range(0x20, 0x7F)}
    advances.update({0x4E00: 1200, 0xAC00: 1200, 0x0301: 0})
    names = [".notdef"] + ["u%04X" % c for c in sorted(advances)]
    builder = FontBuilder(1000, isTTF=True)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({c: "u%04X" % c for c in advances})
    empty = TTGlyphPen(None).glyph()
    builder.setupGlyf({name: empty for name in names})
    builder.setupHorizontalMetrics({name: (advances.get(int(name[1:], 16), 600) if name != ".notdef" else 600, 0) for name in names})
    builder.setupHorizontalHeader(ascent=800, descent=-200)
    builder.setupNameTable({"familyName": "VantleWideTest", "styleName": "Regular"})
    builder.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    builder.setupPost()
    out = io.BytesIO()
    builder.save(out)
    return out.getvalue()


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def rows_of(frame):
    """The text frame's characters as strings, one per cell row."""
    width = frame["meta"]["sub_width"]
    text = frame["text"]
    return ["".join(ch if ch else " " for ch in text[i: i + width]) for i in range(0, len(text), width)]


def find_text(frame, needle):
    """(column, cell row) of needle in the frame, relative to the frame."""
    for y, row in enumerate(rows_of(frame)):
        x = row.find(needle)
        if x >= 0:
            return x, y
    return None


def colour_at(frame, x, y):
    i = (y * frame["meta"]["sub_width"] + x) * 3
    return frame["colours"][i: i + 3]


def pixel_at(frame, x, y):
    i = (y * frame["meta"]["sub_width"] + x) * 3
    return frame["colours"][i: i + 3]


INTERACTIVE = {
    "http_server_mode_type": "interactive",
    "tty": {"small_pixel_frame_rate": 250},
    "vantle": {"custom_css": "", "use_experimental_text_visibility": False},
}


def raw_config(mode):
    return {
        "http_server_mode_type": "raw_text_" + mode,
        "http-server-mode": True,
        "http-server": {"render_delay": 100, "jpeg_compression": 0.9, "header": "", "footer": ""},
        "vantle": {"custom_css": "", "use_experimental_text_visibility": False},
        "start_time": int(time.time() * 1000),
    }


class ContentScriptInFirefox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vantle-content-e2e-")
        cls.firefox = None
        cls.harness = None
        cls.m = None
        try:
            cls._start()
        except BaseException:
            cls._stop()
            raise

    @classmethod
    def _start(cls):
        cls.harness = Harness(ARGS["site"])
        xpi = os.path.join(cls.tmp, "content-under-test.xpi")
        with zipfile.ZipFile(ARGS["xpi"]) as source, zipfile.ZipFile(xpi, "w") as target:
            for item in source.infolist():
                if item.filename.startswith("META-INF/"):
                    continue
                data = source.read(item.filename)
                if item.filename == "background.js":
                    data = (STAND_IN_BACKGROUND % {"port": cls.harness.port, "width": TTY[0], "height": TTY[1]}).encode()
                target.writestr(item.filename, data)

        cls.firefox = HeadlessFirefox(cls.tmp, ARGS["firefox"])
        cls.m = cls.firefox.start()
        cls.m.command("Addon:Install", {"path": xpi, "temporary": True})
        # 720 x 500 gives a 720 x 414 viewport; make it the terminal's size.
        cls.m.command("WebDriver:SetWindowRect", {"width": TTY[0] * 9, "height": TTY[1] * 20 + 86})

    @classmethod
    def _stop(cls):
        if cls.firefox is not None:
            cls.firefox.stop()
        if cls.harness is not None:
            cls.harness.close()
        if os.environ.get("VANTLE_KEEP_TMP"):
            print("kept", cls.tmp, file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls._stop()

    def open(self, page, config):
        """Loads the page; later waits look only at what this page's agent
        sent (the page before may still send its delayed frames)."""
        self.harness.reset(config)
        url = self.harness.url(page)
        self.m.command("WebDriver:Navigate", {"url": url})
        i, _ = self.harness.wait_payload("/tab_info", lambda p: p["url"] == url)
        self.page_start = i

    def big_text_frame(self, start=None):
        """The next big text frame (one that covers more than the view)."""
        return self.harness.wait_payload(
            "/frame_text", lambda f: f["meta"]["sub_height"] > 2 * TTY[1] or f["meta"]["sub_height"] == f["meta"]["total_height"],
            start=self.page_start if start is None else start,
        )

    def test_home_page_frames(self):
        self.open("index.html", INTERACTIVE)
        first, frame = self.big_text_frame()
        # Justification is off from the page's first layout: the first frame
        # has single spaces too, not only those built after a fix.
        self.assertIn(" This justified paragraph has ", "\n".join(rows_of(frame)))
        # The second pass, 500 ms later, sees the page with its fixes applied.
        i, frame = self.big_text_frame(start=first + 1)
        meta = frame["meta"]
        self.assertEqual(meta["sub_left"], 0)
        self.assertEqual(meta["sub_top"], 0)
        self.assertEqual(len(frame["text"]), meta["sub_width"] * meta["sub_height"] // 2)
        self.assertEqual(len(frame["colours"]), 3 * len(frame["text"]))
        rows = rows_of(frame)
        text = "\n".join(rows)
        for needle in ["Vantle Fixture Site", "Welcome to the fixture site", "Go to page two", "Grid card one",
                       "Grid card three", "End of the home page."]:
            self.assertIn(needle, text)
        # Justified text is set from its start edge by the stylesheet alone:
        # single spaces between words, and the two columns of text read on
        # without a lost letter.
        self.assertIn(" This justified paragraph has ", text)
        self.assertIn(" words spread out so that each ", text)
        self.assertIn(" papa quebec ", text)
        self.assertIn(" romeo sierra tango uniform victor ", text)
        x, y = find_text(frame, "Welcome")
        self.assertEqual(colour_at(frame, x, y), [255, 0, 0])
        x, y = find_text(frame, "Grid card one")
        self.assertEqual(colour_at(frame, x, y), [0, 0, 0])
        x, y = find_text(frame, "Grid card two")
        self.assertEqual(colour_at(frame, x, y), [255, 255, 255])
        boxes = list(frame["input_boxes"].values())
        self.assertEqual(len(boxes), 1)
        self.assertEqual(boxes[0]["tag_name"], "INPUT")
        self.assertEqual(boxes[0]["type"], "text")
        self.assertEqual(boxes[0]["colour"], [0, 0, 0])
        state = self.m.script("""
            const header = document.getElementById('site-header');
            return [getComputedStyle(header).position, document.body.className,
                    document.getElementById('justified').style.textAlign + '/' +
                      getComputedStyle(document.getElementById('justified')).textJustify,
                    document.getElementById('query').getAttribute('data-vantle-id')];""")
        self.assertEqual(state[0], "fixed")
        self.assertEqual(state[1], "vantle-hide-text")
        self.assertEqual(state[2], "/none")
        self.assertEqual(state[3], boxes[0]["id"])

        # A big pixel frame of the second pass; the pixels have no text. The
        # stand-in posts every message on a request of its own, so the big
        # text frame may reach us after the pixels sent behind it.
        _, pixels = self.harness.wait_payload("/frame_pixels", start=first + 1)
        self.assertEqual(pixels["meta"]["sub_width"], meta["sub_width"])
        self.assertEqual(len(pixels["colours"]), 3 * pixels["meta"]["sub_width"] * pixels["meta"]["sub_height"])
        x, y = find_text(frame, "Grid card one")
        self.assertEqual(pixel_at(pixels, x + 2, 2 * y), [255, 255, 0])
        self.assertEqual(pixel_at(pixels, x + 2, 2 * y + 1), [255, 255, 0])

        # A frame request: a small pixel frame of the view, tab info and the
        # first-frame status.
        start = self.harness.count()
        self.harness.send("/request_frame")
        _, small = self.harness.wait_payload("/frame_pixels", start=start)
        self.assertEqual([small["meta"]["sub_width"], small["meta"]["sub_height"]], [TTY[0], 2 * TTY[1]])
        self.assertEqual(len(small["colours"]), TTY[0] * 2 * TTY[1] * 3)
        self.harness.wait_for(lambda t, m: m == "/status,parsing_complete", start=start)
        _, info = self.harness.wait_payload("/tab_info", start=start)
        self.assertEqual(info["title"], "Vantle Fixture Home")

    def test_click_on_a_link_navigates(self):
        self.open("index.html", INTERACTIVE)
        i, frame = self.big_text_frame()
        i, frame = self.big_text_frame(start=i + 1)
        x, y = find_text(frame, "Go to page two")
        start = self.harness.count()
        for button in (1, 0):
            self.harness.send("/stdin," + json.dumps({"button": button, "mouse_x": x + 3, "mouse_y": y, "modifiers": 0}))
        _, info = self.harness.wait_payload("/tab_info", lambda p: p["url"].endswith("/page2.html"), start=start)
        self.assertEqual(info["title"], "Vantle Fixture Page Two")

    def test_typed_text_and_enter_submit_the_form(self):
        self.open("index.html", INTERACTIVE)
        i, frame = self.big_text_frame()
        box_id = next(iter(frame["input_boxes"]))
        start = self.harness.count()
        self.harness.send("/input_box," + json.dumps({"id": box_id, "text": "hello, world"}))
        deadline = time.monotonic() + 10
        while self.m.script("return document.getElementById('query').value;") != "hello, world":
            self.assertLess(time.monotonic(), deadline, "the text never reached the field")
            time.sleep(0.05)
        self.assertEqual(self.m.script("return document.activeElement.id;"), "query")
        self.harness.send("/stdin," + json.dumps({"key": 13, "char": "\r", "mod": 0}))
        i, info = self.harness.wait_payload("/tab_info", lambda p: "result.html" in p["url"], start=start)
        self.assertIn("q=hello%2C+world", info["url"])
        i, frame = self.big_text_frame(start=i)
        self.assertIn("You searched for: hello, world", "\n".join(rows_of(frame)))

    def test_long_scroll_brings_big_frames(self):
        self.open("long.html", INTERACTIVE)
        i, frame = self.big_text_frame()
        self.assertIn("Line 001", "\n".join(rows_of(frame)))
        start = self.harness.count()
        # Frame row 150 (cell row 75) is within 5 x 40 frame rows of the last
        # big frame: only the scroll. Frame row 201 is past it.
        self.harness.send("/scroll_status,0,150")
        self.harness.send("/scroll_status,0,201")
        i, _, _ = self.harness.wait_for(
            lambda t, m: m.startswith('/log,["%s","Parsing big frames: previous-y: 0, y-scroll: 201, diff: -201, max-scroll: 200 "]' % t),
            start=start)
        self.assertEqual(len([m for _, m in self.harness.messages[start:i] if m.startswith("/frame_text")]), 0)
        _, frame = self.harness.wait_payload("/frame_text", start=i)
        self.assertEqual(self.m.script("return window.scrollY;"), 2010)
        # The view's top row is cell row 100 of the page: a line about 97
        # lines down, drawn where the page puts it.
        rows = rows_of(frame)
        view = rows[100: 100 + TTY[1]]
        numbers = [int(row.split()[1]) for row in view if row.strip().startswith("Line ")]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))
        self.assertGreater(len(numbers), TTY[1] - 2)
        self.assertTrue(95 <= numbers[0] <= 100, numbers[0])

    def test_experimental_visibility_hides_covered_text(self):
        self.open("layers.html", INTERACTIVE)
        i, frame = self.big_text_frame()
        text = "\n".join(rows_of(frame))
        for needle in ("Hidden under the box", "White on white", "Always seen", "Wide"):
            self.assertIn(needle, text)
        # The emoji reaches the program as whole text, never as half a pair.
        raw = self.harness.messages[i][1]
        self.assertIn("\U0001F600", "".join(frame["text"]))
        self.assertNotRegex(raw, r"\\u[dD][89abAB]")
        start = self.harness.count()
        self.harness.send("/stdin," + json.dumps({"key": 284, "char": "\u0000", "mod": 0}))
        self.harness.wait_for(lambda t, m: m == "/status,info,Experimental text visibility: on", start=start)
        _, frame = self.harness.wait_payload("/frame_text", start=start)
        text = "\n".join(rows_of(frame))
        self.assertNotIn("Hidden", text)
        self.assertNotIn("White", text)
        self.assertIn("Always seen", text)
        start = self.harness.count()
        self.harness.send("/stdin," + json.dumps({"key": 284, "char": "\u0000", "mod": 0}))
        _, frame = self.harness.wait_payload("/frame_text", start=start)
        self.assertIn("Hidden under the box", "\n".join(rows_of(frame)))

    def test_clipped_fixed_and_sticky_boxes_in_the_terminal(self):
        self.open("boxes.html", INTERACTIVE)
        i, frame = self.big_text_frame()
        i, frame = self.big_text_frame(start=i + 1)
        rows = rows_of(frame)
        text = "\n".join(rows)
        # What the sidebar's own scrolling hides is left out, so the line
        # that Firefox draws where it would fall reads on whole.
        self.assertIn("Side entry 05", text)
        for hidden in ("Side entry 06", "Side entry 10", "newsletter"):
            self.assertNotIn(hidden, text)
        self.assertIn("Main column words after the sidebar read on intact.", text)
        self.assertIn("Subscr", text)
        # The sticky header sits in the flow above the heading; both show.
        header, heading = find_text(frame, "Sticky page header"), find_text(frame, "First heading of the page")
        self.assertIsNotNone(header)
        self.assertIsNotNone(heading)
        self.assertLess(header[1], heading[1])
        # The fixed box is in front: its own text, and none of the lines
        # under it.
        x, y = find_text(frame, "Fixed side text")
        self.assertGreater(x, 50)
        for row in rows[y + 1: y + 5]:
            self.assertEqual(row[x:x + 20].strip(), "", row)
        self.assertIn("Body line 003 runs on and on below the fixed box that sits at the right", text)
        self.assertEqual(self.m.script("return getComputedStyle(document.getElementById('fixed-side')).position;"), "fixed")

        # A short scroll (no big frames): the fixed box and the header that
        # now sticks come again at their place in the view.
        start = self.harness.count()
        self.harness.send("/scroll_status,0,40")
        _, small = self.harness.wait_payload(
            "/frame_text", lambda f: f["meta"]["sub_top"] == 40 and f["meta"]["sub_height"] == 2 * TTY[1], start=start)
        self.assertEqual(find_text(small, "Fixed side text"), (x, y))
        self.assertEqual(find_text(small, "Sticky page header"), header)
        rows = rows_of(small)
        for row in rows[y + 1: y + 5]:
            self.assertEqual(row[x:x + 20].strip(), "", row)
        self.assertEqual(rows[header[1] + 1].strip(), "")

    def test_clipped_fixed_and_sticky_boxes_in_the_text_service(self):
        self.open("boxes.html", raw_config("plain"))
        _, reply = self.harness.wait_payload("/raw_text", timeout=30, start=self.page_start)
        # The pieces of text of each line, apart where three spaces or more
        # stand between them (a box beside another).
        lines = {piece for line in reply["body"].split("\n") for piece in re.split(r" {3,}", line.strip())}
        # The sticky header no longer covers the heading after it.
        self.assertIn("Sticky page header", lines)
        self.assertIn("First heading of the page", lines)
        # All of the scrolled sidebar, each entry on its own line, and the
        # main column below it whole.
        for n in range(1, 11):
            self.assertIn("Side entry %02d" % n, lines)
        self.assertIn("Main column words after the sidebar read on intact.", lines)
        # The code block that scrolls sideways keeps its line; the label that
        # the button cuts off stays cut.
        self.assertIn("let answer = compute(first, second, third);", lines)
        self.assertNotIn("newsletter", reply["body"])
        self.assertIn("Fixed side text", reply["body"])
        self.assertIn("Body line 120 runs on and on below the fixed box that sits at the right", lines)

    def test_text_placement_follows_the_browser(self):
        self.open("code.html", INTERACTIVE)
        self.big_text_frame()
        # Build again once the page's web font is in: the frames before may
        # have been laid out in the fallback.
        deadline = time.monotonic() + 20
        while self.m.script("return document.fonts.status;") != "loaded":
            self.assertLess(time.monotonic(), deadline, "the web font never loaded")
            time.sleep(0.05)
        start = self.harness.count()
        self.harness.send("/rebuild_text")
        i, frame = self.big_text_frame(start=start)
        rows = rows_of(frame)
        text = "\n".join(rows)
        # The space drawn after an inline element survives.
        self.assertIn("1. Introduction", text)
        self.assertIn("\nPlain bold and italic words. ", text)
        # The code block's lines, each intact and one under the other.
        code = ['let guess = 5;', 'if guess > 3 {', '    println!("big");', '}', '  |     ^^^ expected']
        x, y = find_text(frame, code[0])
        for n, line in enumerate(code):
            self.assertEqual(rows[y + n][x: x + len(line) + 1], line + " ", "line %d of the code block" % n)
        self.assertEqual(colour_at(frame, x, y), [0, 0, 255])
        self.assertEqual(colour_at(frame, x + 4, y), [0, 0, 0])
        self.assertEqual(colour_at(frame, x + 12, y), [170, 0, 0])
        self.assertIn("a       b       end", text)
        # pre-wrap keeps its two spaces and wraps where the browser did.
        x, y = find_text(frame, "one two  three four")
        self.assertEqual(rows[y + 1][x: x + 21], "five six seven eight ")
        # Every character sits in the cell where Firefox drew it, so a click
        # on a cell lands on that character.
        drawn = self.m.script("""
            const out = [];
            const range = document.createRange();
            for (const [id, word] of [['code', 'guess'], ['code', 'println'], ['wrapped', 'seven']]) {
              const walker = document.createTreeWalker(document.getElementById(id), NodeFilter.SHOW_TEXT);
              let node;
              while ((node = walker.nextNode())) {
                const at = node.data.indexOf(word);
                if (at < 0) continue;
                range.setStart(node, at);
                range.setEnd(node, at + 1);
                const r = range.getBoundingClientRect();
                out.push([word, r.left + scrollX, r.top + scrollY]);
                break;
              }
            }
            return out;""")
        self.assertEqual(len(drawn), 3)
        for word, left, top in drawn:
            column, row = int(left / 9 + 0.5), int(top / 20 + 0.5)
            self.assertEqual(rows[row][column: column + len(word)], word, word)
        # An inline element's padding under half a cell opens no cell after
        # it; the code's own text stays where it was drawn.
        self.assertIn("Raised TypeError) here", text)
        left = self.m.script("""
            const r = document.createRange();
            r.selectNodeContents(document.querySelector('#raised code'));
            return r.getBoundingClientRect().left + scrollX;""")
        x, y = find_text(frame, "Raised TypeError)")
        self.assertEqual(x + len("Raised "), int(left / 9 + 0.5))
        # Wide characters: the rune in the first of two cells, nothing in the
        # second; a combining mark joins its base's cell.
        x, y = find_text(frame, "a\u4e00")
        width = frame["meta"]["sub_width"]
        cells = frame["text"][y * width + x: y * width + x + 8]
        self.assertEqual(cells, ["a", "\u4e00", "", "b", "\uac00", "", "c\u0301", "d"])

    def test_raw_text_keeps_every_character_of_a_line(self):
        # The HTTP service's window is 100 columns; the scrolled code line is
        # 142 characters, drawn past the page's right edge and clipped there.
        self.open("code.html", raw_config("plain"))
        _, reply = self.harness.wait_payload("/raw_text", timeout=30, start=self.page_start)
        lines = reply["body"].split("\n")
        wide = "wide: " + "0123456789 " * 12 + "tail"
        self.assertIn(wide, [line.rstrip() for line in lines])
        self.assertFalse(any(line.strip() == "tail" for line in lines))
        for line in ['let guess = 5;', 'if guess > 3 {', '    println!("big");', '  |     ^^^ expected']:
            self.assertIn(line, [row.rstrip() for row in lines])

    def test_raw_text_forms(self):
        for mode in ("plain", "html", "dom"):
            with self.subTest(mode=mode):
                self.open("long.html" if mode == "plain" else "index.html", raw_config(mode))
                _, reply = self.harness.wait_payload("/raw_text", timeout=30, start=self.page_start)
                body = reply["body"]
                self.assertIsInstance(reply["page_load_duration"], int)
                self.assertTrue(0 <= reply["page_load_duration"] < 30000, reply["page_load_duration"])
                if mode == "plain":
                    lines = [line.strip() for line in body.split("\n")]
                    numbered = [line for line in lines if line.startswith("Line ")]
                    self.assertEqual(numbered, ["Line %03d" % n for n in range(1, 251)])
                    self.assertRegex(body, r"\n\nBuilt on \d+/\d+/\d{4}@\d+:\d+:\d+ UTC[+-][\d.]+ \(.*\) in [\d.]+ms\.\n$")
                    widths = {len(line) for line in body.split("\n")[1:-4]}
                    self.assertEqual(len(widths), 1, widths)
                elif mode == "html":
                    self.assertIn('<a href="/%s">Go to page two</a>' % self.harness.url("page2.html"), body)
                    self.assertIn("data:image/jpeg;base64,", body)
                    self.assertTrue(body.endswith("</span></pre></body></html>"))
                else:
                    self.assertTrue(body.startswith("<html>"))
                    self.assertIn('<h1 id="welcome">Welcome to the fixture site</h1>', body)
                    self.assertNotIn("parsing_duration", reply)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    ARGS["xpi"] = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    ARGS["site"] = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(here, "..", "..", "..", "tests", "fixtures", "site")
    ARGS["firefox"] = shutil.which("firefox-esr") or shutil.which("firefox") or "firefox-esr"
    unittest.main(argv=[sys.argv[0], "-v"])
