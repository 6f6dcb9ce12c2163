#!/usr/bin/env python3
"""The extension's stylesheet and fonts in the real Firefox.

    test_grid_fonts.py XPI

Starts a headless firefox-esr with Marionette on a free loopback port and
a fresh profile, installs XPI as a temporary add-on, serves a page on
loopback and measures it: every character of the Basic Multilingual Plane
fills its grid cells (one 9 x 20 px cell, two for a wide character, none
for a mark or format character), and the two body classes turn text into blanks or blocks
without moving it. Firefox is killed at the end, whatever happened.
"""

import base64
import http.server
import os
import shutil
import struct
import sys
import tempfile
import threading
import time
import unicodedata
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "fonts"))
from headless_firefox import HeadlessFirefox  # noqa: E402
import cell_widths  # noqa: E402
from cell_widths import BMP_CODES  # noqa: E402

ARGS = {}

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>grid</title>
<style>
  body { margin: 0; background: #ffffff; color: #000000; }
  .fight { font-family: serif; font-size: 40px; line-height: 3; letter-spacing: 5px;
           font-weight: bold; font-style: italic; }
  .abs { position: absolute; left: 0; white-space: pre; }
</style></head>
<body>
<div id="plain" class="abs" style="top: 0px">Grid ABC xyz 0123 !?</div>
<div id="fight" class="abs fight" style="top: 40px">Bold <b>and</b> <i>it</i> <a href="#x">link</a> x<sup>2</sup></div>
<div id="bases" class="abs" style="top: 80px">a\u2588b\u2003c d</div>
<div id="colour" class="abs" style="top: 120px; color: rgb(200, 30, 40); background: rgb(10, 220, 90)">CCCC</div>
<div id="lines" class="abs" style="top: 160px">one<br>two<br>three</div>
<div id="wide" class="abs" style="top: 240px">\U0001f600\U0001d11e</div>
<div id="mixed" class="abs" style="top: 260px">\u4e2d\u7f16\u9f99 \ud55c\uad6d\uc5b4 ab\uff21c\u3000d</div>
<div id="marks" class="abs" style="top: 280px; left: 0">e\u0301e\u0302\u0323x\u200by\u200dz\u05d0\u05b8\u0e01\u0e31\u0915\u093f\u0915\u094d a\u20ddb</div>
<iframe id="frame" src="/frame.html" style="position: absolute; left: 0; top: 300px; width: 600px; height: 30px; border: 0"></iframe>
<div id="cells" style="position: absolute; left: 0; top: 340px; width: 1800px"></div>
</body></html>
"""

FRAME = """<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin: 0"><span id="text" style="font: 40px serif; white-space: pre">framed text</span></body></html>
"""


# Lays its text out while it is still being parsed, long before its load:
# the first layout of a page, which finds the grid font there already or
# lays the text out in a stand-in font first. Its policy allows no fonts:
# the grid's come with the extension's sheet, which the page's policy does
# not hold.
EARLY = """<!doctype html>
<html><head><meta charset="utf-8"><title>early</title>
<meta http-equiv="Content-Security-Policy" content="font-src 'none'"></head>
<body><span id="probe">Grid 0123</span>
<script>
  document.body.dataset.early = JSON.stringify(
    [document.getElementById("probe").getBoundingClientRect().width, document.readyState]);
</script>
<p>The rest of the page.</p></body></html>
"""


def decode_png(data):
    """Pixels of an 8-bit RGB or RGBA non-interlaced PNG, as rows of bytes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos: pos + 8])
        body = data[pos + 8: pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1: (y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[x] = (line[x] + predictor) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        pages = {"/frame": FRAME, "/early": EARLY}
        body = next((text for prefix, text in pages.items() if self.path.startswith(prefix)), PAGE).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def cell_codes(cells):
    """Characters expected to take `cells` cells on their own: everything in
    the fonts' range that a browser lays out as a visible character. Left
    out: controls, format characters and other default-ignorables (drawn
    with no width by any text engine), marks (placed over the previous
    character, or split off by a shaper), and line or paragraph separators.
    Zero-width characters are measured after a base, by test_marks."""
    codes = []
    for code in BMP_CODES:
        if code in (0x2588, 0x2003) or code in TWO_CELL_CODES or cell_widths.cell_width(code) != cells:
            continue
        category = unicodedata.category(chr(code))
        if category[0] in "MC" or category in ("Zl", "Zp") or is_default_ignorable(code):
            continue
        codes.append(code)
    return codes


DEFAULT_IGNORABLE = [
    (0x00AD, 0x00AD), (0x034F, 0x034F), (0x061C, 0x061C), (0x115F, 0x1160),
    (0x17B4, 0x17B5), (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E),
    (0x2060, 0x206F), (0x3164, 0x3164),
]


# The browser's complex-script shapers split these into their canonical
# parts whatever the font: a letter and a spacing vowel sign (Balinese), or,
# for the dot reph, a dotted circle in front. Each part is a cell of its own,
# so they take two cells. (A letter with a nukta is split the same way but
# takes one: the nukta is a mark, with no advance.) Measured in Firefox 153.
TWO_CELL_CODES = [0x0D4E, 0x1B06, 0x1B08, 0x1B0A, 0x1B0C, 0x1B0E, 0x1B12]


def is_default_ignorable(code):
    return any(lo <= code <= hi for lo, hi in DEFAULT_IGNORABLE)


class GridFontsInFirefox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vantle-fonts-e2e-")
        cls.firefox = None
        cls.server = None
        try:
            cls._start()
        except BaseException:
            cls._stop()
            raise

    @classmethod
    def _start(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.page_url = "http://127.0.0.1:%d/grid.html" % cls.server.server_address[1]

        cls.firefox = HeadlessFirefox(cls.tmp, ARGS["firefox"])
        cls.m = cls.firefox.start()
        deadline = time.monotonic() + 60
        # A copy in the temporary directory, as the program installs it. The
        # name must end in ".xpi": Firefox registers a temporary add-on from
        # a file without that ending but never starts it.
        addon = os.path.join(cls.firefox.env["TMPDIR"], "vantle-webext-addon.xpi")
        shutil.copyfile(ARGS["xpi"], addon)
        cls.m.command("Addon:Install", {"path": addon, "temporary": True})
        cls.m.command("WebDriver:SetWindowRect", {"width": 1920, "height": 1080})
        cls.m.command("WebDriver:Navigate", {"url": cls.page_url})
        # The stylesheet is injected at document start, the fonts load after:
        # wait until a known text has its grid width in both fonts.
        probe = """
            const el = document.getElementById('plain');
            const width = () => el.getBoundingClientRect().width;
            const seen = [];
            for (const cls of ['vantle-hide-text', 'vantle-show-text']) {
              document.body.className = cls;
              seen.push(width());
            }
            document.body.className = '';
            return seen.concat([document.fonts.status]);"""
        expected = [20 * 9, 20 * 9, "loaded"]
        got = None
        while time.monotonic() < deadline:
            got = cls.m.script(probe)
            if got == expected:
                break
            time.sleep(0.1)
        if got != expected:
            raise AssertionError("the grid fonts never applied: %r" % (got,))

    @classmethod
    def _stop(cls):
        if cls.firefox is not None:
            cls.firefox.stop()
        if cls.server is not None:
            cls.server.shutdown()
            cls.server.server_close()
        if os.environ.get("VANTLE_KEEP_TMP"):
            print("kept", cls.tmp, file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls._stop()

    def with_class(self, body_class, script, *args):
        return self.m.script(
            "document.body.className = arguments[0];"
            "const f = new Function(...arguments[1]);"
            "try { return f(...arguments[2]); } finally { document.body.className = ''; }",
            body_class, ["...a", script], list(args),
        )

    # Rectangles of each character of an element's text, in document order.
    CHAR_RECTS = """
        const [id] = a;
        const el = document.getElementById(id);
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        const range = document.createRange();
        const out = [];
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.length; i++) {
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const r = range.getBoundingClientRect();
            out.push([node.data[i], r.left, r.top, r.width, r.height]);
          }
        }
        return out;"""

    MEASURE_CELLS = """
        const [codes, width] = a;
        const box = document.getElementById('cells');
        box.textContent = '';
        const spans = codes.map((code) => {
          const span = document.createElement('span');
          span.style.display = 'inline-block';
          span.style.whiteSpace = 'pre';
          span.textContent = String.fromCharCode(code);
          box.appendChild(span);
          return span;
        });
        const wrong = [];
        spans.forEach((span, i) => {
          const r = span.getBoundingClientRect();
          if (r.width !== width || r.height !== 20) wrong.push([codes[i], r.width, r.height]);
        });
        box.textContent = '';
        return wrong;"""

    def test_every_character_is_one_cell(self):
        groups = [
            ("one cell", cell_codes(1), 9),
            ("wide", cell_codes(2), 18),
            ("split by the shaper", TWO_CELL_CODES, 18),
        ]
        for state in ("", "vantle-hide-text", "vantle-show-text"):
            for label, codes, width in groups:
                with self.subTest(state=state or "no class", group=label):
                    wrong = self.with_class(state, self.MEASURE_CELLS, codes, width)
                    described = [
                        "U+%04X %s: %sx%s" % (c, unicodedata.name(chr(c), "?"), w, h) for c, w, h in wrong[:40]
                    ]
                    self.assertEqual(
                        described, [], "%d of %d characters are not %d x 20 px" % (len(wrong), len(codes), width)
                    )

    def test_base_glyph_advances(self):
        # U+2588 is the block font's base (1000 units: 15 px) and U+2003 the
        # blank font's; in the other font each is an ordinary 9 px cell.
        cases = [
            ("vantle-show-text", 15, 9),
            ("", 15, 9),
            ("vantle-hide-text", 9, 15),
        ]
        for state, block_width, em_space_width in cases:
            with self.subTest(state=state or "no class"):
                rects = self.with_class(state, self.CHAR_RECTS, "bases")
                widths = {char: width for char, _, _, width, _ in rects}
                self.assertEqual(widths["\u2588"], block_width)
                self.assertEqual(widths["\u2003"], em_space_width)
                lefts = [left for _, left, _, _, _ in rects]
                # a, U+2588, b, U+2003, c, space, d
                expected, x = [], 0
                for char in "a\u2588b\u2003c d":
                    expected.append(x)
                    x += widths[char]
                self.assertEqual(lefts, expected)

    def test_switching_text_moves_nothing(self):
        states = ["", "vantle-hide-text", "vantle-show-text"]
        for element in ("plain", "fight", "lines", "mixed", "marks"):
            with self.subTest(element=element):
                seen = [self.with_class(state, self.CHAR_RECTS, element) for state in states]
                self.assertEqual(seen[1], seen[0])
                self.assertEqual(seen[2], seen[0])

    def test_page_styles_are_overridden(self):
        rects = self.with_class("", self.CHAR_RECTS, "fight")
        text = "".join(char for char, _, _, _, _ in rects)
        self.assertEqual(text, "Bold and it link x2")
        for i, (char, left, top, width, height) in enumerate(rects):
            with self.subTest(index=i, char=char):
                self.assertEqual(left, 9 * i, "no letter spacing, regular weight and style")
                self.assertEqual(width, 9)
                self.assertEqual(top, rects[0][2], "superscript stays on the line")
        styles = self.m.script("""
            const s = (sel) => getComputedStyle(document.querySelector(sel));
            return {
              fight: [s('#fight').fontWeight, s('#fight').fontStyle, s('#fight').fontSize, s('#fight').lineHeight],
              link: s('#fight a').textDecorationLine,
              sup: s('#fight sup').verticalAlign,
            };""")
        self.assertEqual(styles["fight"], ["400", "normal", "15px", "20px"])
        self.assertEqual(styles["link"], "none")
        self.assertEqual(styles["sup"], "baseline")

    def test_lines_are_20_px(self):
        heights = self.m.script("""
            return ['plain', 'fight', 'lines'].map((id) => document.getElementById(id).getBoundingClientRect().height);""")
        self.assertEqual(heights, [20, 20, 60])
        tops = sorted({top for _, _, top, _, _ in self.with_class("", self.CHAR_RECTS, "lines")})
        self.assertEqual([t - tops[0] for t in tops], [0, 20, 40])

    def test_wide_characters_take_two_cells(self):
        # Chinese (below and above U+7EFF), Korean, Latin, a fullwidth letter
        # and the ideographic space on one line.
        for state in ("", "vantle-hide-text", "vantle-show-text"):
            with self.subTest(state=state or "no class"):
                rects = self.with_class(state, self.CHAR_RECTS, "mixed")
                x = 0
                for char, left, _, width, _ in rects:
                    with self.subTest(char="U+%04X" % ord(char)):
                        cells = cell_widths.cell_width(ord(char))
                        self.assertEqual((left, width), (x, 9 * cells))
                    x += width

    MARKS_CELLS = 13  # e e x y z, alef, ko kai, ka, vowel sign i, ka, space, a, b

    def test_marks_and_format_characters_take_no_cell(self):
        for state in ("", "vantle-hide-text", "vantle-show-text"):
            with self.subTest(state=state or "no class"):
                width = self.with_class(state, "return document.getElementById('marks').getBoundingClientRect().width;")
                self.assertEqual(width, 9 * self.MARKS_CELLS)

    def test_characters_beyond_the_plane_are_not_cells(self):
        # Outside both fonts: a fallback font draws them, in every state.
        widths = [
            self.with_class(state, "return document.getElementById('wide').getBoundingClientRect().width;")
            for state in ("", "vantle-hide-text", "vantle-show-text")
        ]
        self.assertGreater(widths[0], 0)
        self.assertEqual(len(set(widths)), 1, widths)

    def test_frames_keep_their_own_fonts(self):
        # Only top-level documents get the stylesheet.
        deadline = time.monotonic() + 30
        width = None
        while time.monotonic() < deadline:
            width = self.m.script("""
                const doc = document.getElementById('frame').contentDocument;
                const span = doc && doc.getElementById('text');
                return span ? span.getBoundingClientRect().width : null;""")
            if width is not None:
                break
            time.sleep(0.1)
        self.assertIsNotNone(width, "the frame never loaded")
        self.assertNotEqual(width, 9 * len("framed text"))
        size = self.m.script(
            "return getComputedStyle(document.getElementById('frame').contentDocument.getElementById('text')).fontSize;")
        self.assertEqual(size, "40px")

    def test_first_layout_is_on_the_grid(self):
        # In a window of its own, so the other tests keep their page.
        main = self.m.command("WebDriver:GetWindowHandle")["value"]
        handle = self.m.command("WebDriver:NewWindow", {"type": "tab"})["handle"]
        try:
            self.m.command("WebDriver:SwitchToWindow", {"handle": handle})
            self.m.command("WebDriver:Navigate", {"url": self.page_url.replace("grid.html", "early.html")})
            early = self.m.script("return JSON.parse(document.body.dataset.early);")
        finally:
            self.m.command("WebDriver:CloseWindow")
            self.m.command("WebDriver:SwitchToWindow", {"handle": main})
        self.assertEqual(early, [9 * len("Grid 0123"), "loading"])

    def screenshot(self, body_class):
        self.m.script("document.body.className = arguments[0];", body_class)
        try:
            # Two frames, so the class change is painted before the capture.
            self.m.command("WebDriver:ExecuteAsyncScript", {
                "script": "const done = arguments[arguments.length - 1];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
                "args": [],
            })
            shot = self.m.command("WebDriver:TakeScreenshot", {"full": False})
        finally:
            self.m.script("document.body.className = '';")
        width, height, channels, rows = decode_png(base64.b64decode(shot["value"]))

        def pixel(x, y):
            return tuple(rows[int(y)][int(x) * channels: int(x) * channels + 3])

        return pixel

    def test_blocks_and_blanks_on_screen(self):
        plain = self.with_class("", self.CHAR_RECTS, "plain")
        colour = self.with_class("", self.CHAR_RECTS, "colour")
        wide = self.m.script("""
            const r = document.getElementById('wide').getBoundingClientRect();
            return [r.left, r.top, r.width, r.height];""")
        mixed = self.with_class("", self.CHAR_RECTS, "mixed")
        # Cells are counted from the top of the line, not of the glyph box:
        # the 15 px block sits in the middle of the 20 px line.
        line_top = {
            name: self.m.script("return document.getElementById(arguments[0]).getBoundingClientRect().top;", name)
            for name in ("plain", "colour", "mixed")
        }
        self.assertEqual({top - line_top["plain"] for _, _, top, _, _ in plain}, {2.5})
        white, black = (255, 255, 255), (0, 0, 0)
        red, green = (200, 30, 40), (10, 220, 90)
        cases = [
            ("", black, red),
            ("vantle-show-text", black, red),
            ("vantle-hide-text", white, green),
        ]
        for state, text_pixel, colour_pixel in cases:
            with self.subTest(state=state or "no class"):
                pixel = self.screenshot(state)
                # The middle of each cell: the text colour when shown (even
                # for a space), what lies behind the text when hidden.
                for name, rects, want in (("plain", plain, text_pixel), ("colour", colour, colour_pixel)):
                    for char, left, _, _, _ in rects:
                        self.assertEqual(pixel(left + 4.5, line_top[name] + 10), want, "%s %r" % (name, char))
                # Characters beyond the fonts are drawn by a fallback font and
                # stay visible even with the text hidden.
                left, top, width, height = wide
                inside = [
                    pixel(left + dx, top + dy) for dx in range(1, int(width) - 1) for dy in range(1, int(height) - 1)
                ]
                self.assertTrue(any(p != white for p in inside), "beyond the plane: not drawn")
                # A wide character is one block over both of its cells.
                for char, left, _, width, _ in mixed:
                    for dx in range(int(width) // 9):
                        self.assertEqual(pixel(left + 9 * dx + 4.5, line_top["mixed"] + 10), text_pixel,
                                         "U+%04X, cell %d" % (ord(char), dx))
                # Above and below the block, inside the line, the background
                # shows in every state.
                for char, left, _, _, _ in plain:
                    for dy in (1, 19):
                        self.assertEqual(pixel(left + 4.5, line_top["plain"] + dy), white, "char %r" % char)
                    self.assertEqual(pixel(left + 4.5, line_top["plain"] + 3), text_pixel, "char %r" % char)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ARGS["xpi"] = sys.argv[1]
    ARGS["firefox"] = os.environ.get("VANTLE_FIREFOX") or shutil.which("firefox-esr") or "firefox"
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
