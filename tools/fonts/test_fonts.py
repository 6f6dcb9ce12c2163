#!/usr/bin/env python3
"""Checks the two generated grid fonts, table by table.

    test_fonts.py DadedIvavIdir.ttf RovovEzed.ttf

Run without arguments it makes the fonts itself in a temporary directory.
Where fontTools would hide what is on disk (it drops the closing U+FFFF
segment of a format 4 character map, forgives a wrong search header and
masks component flags), the raw table bytes are read instead.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cell_widths  # noqa: E402
from cell_widths import BMP_CODES  # noqa: E402

FONT_PATHS = {}
WIDTH_TABLE = os.path.join(HERE, "..", "..", "src", "screen", "char_width_table.inc")

ARGS_ARE_XY_VALUES = 0x0002
ROUND_XY_TO_GRID = 0x0004
MORE_COMPONENTS = 0x0020
UNSCALED_COMPONENT_OFFSET = 0x1000

# One glyph per shape: the cells a character takes.
SHAPES = ["cell0", "cell1", "cell2"]
# Every new content process loads and checks both fonts again: they stay
# this small (a glyph per code point made them megabytes).
MAX_FONT_BYTES = 16 * 1024

EXPECTED = {
    "DadedIvavIdir": {
        "base_code": 0x2588,
        "base_name": "block",
        "base_points": [(0, -200), (0, 800), (600, 800), (600, -200)],
        "composite_bounds": {1: (0, -200, 600, 800), 2: (0, -200, 1200, 800)},
        "wide_components": 2,
        "hhea": (800, -200, 90),
        "win": (800, 200),
        "font_bounds": (0, -200, 1200, 800),
    },
    "RovovEzed": {
        "base_code": 0x2003,
        "base_name": "uni2003",
        "base_points": [(0, 0)],
        "composite_bounds": {1: (0, 0, 0, 0), 2: (0, 0, 0, 0)},
        "wide_components": 1,
        "hhea": (666, 0, 90),
        "win": (666, 0),
        "font_bounds": (0, 0, 298, 666),
    },
}

# A spread of characters from every kind of block in range.
SAMPLE_CODES = [
    0x0000, 0x0009, 0x0020, 0x0041, 0x007E, 0x00A0, 0x00E9, 0x0100, 0x0300,
    0x03A9, 0x0416, 0x05D0, 0x0627, 0x0915, 0x0E01, 0x1100, 0x2003, 0x2014,
    0x2588, 0x25CC, 0x3000, 0x3042, 0x4E00, 0x7EFF, 0x7F00, 0x9FFF, 0xAC00,
    0xD7A3, 0xE000, 0xFF21, 0xFFFD, 0xFFFE,
]

# Cells per character, by hand: the generator's classification is checked
# against these, not against itself.
CELLS = [
    (0x0041, 1), (0x00E9, 1), (0x0903, 1),            # Latin; a spacing mark (Mc)
    (0x0301, 0), (0x0E31, 0), (0x20DD, 0),            # combining (Mn), enclosing (Me)
    (0x00AD, 0), (0x200B, 0), (0x200D, 0), (0xFEFF, 0), (0xFE0F, 0),  # format, joiners, selectors
    (0x115F, 0), (0x3164, 0),                         # default-ignorable fillers
    (0x1100, 2), (0x3000, 2), (0x3042, 2), (0x4E00, 2), (0x7EFF, 2), (0x7F00, 2), (0x9FFF, 2),
    (0xAC00, 2), (0xD7A3, 2), (0xF900, 2), (0xFF21, 2), (0xFFE6, 2),  # CJK, kana, Hangul, fullwidth
    (0x4DC0, 1), (0xFF61, 1), (0xE000, 1), (0xFFFD, 1), (0x2588, 1), (0x2003, 1),
    (0x0378, 1), (0x9FFD, 2),                         # unassigned: narrow, but in the ideograph blocks
]


def raw_table(path, tag):
    with open(path, "rb") as stream:
        data = stream.read()
    count = struct.unpack(">H", data[4:6])[0]
    for i in range(count):
        record = data[12 + 16 * i: 28 + 16 * i]
        if record[:4] == tag.encode("ascii"):
            offset, length = struct.unpack(">II", record[8:16])
            return data[offset: offset + length]
    raise KeyError(tag)


def subtable_bytes(cmap_data, platform, encoding):
    """One subtable of a character map, cut at the length it declares."""
    count = struct.unpack(">H", cmap_data[2:4])[0]
    for i in range(count):
        p, e, offset = struct.unpack(">HHI", cmap_data[4 + 8 * i: 12 + 8 * i])
        if (p, e) == (platform, encoding):
            fmt, length = struct.unpack(">HH", cmap_data[offset: offset + 4])
            assert fmt == 4, fmt
            assert offset + length <= len(cmap_data), "subtable runs past the table"
            return cmap_data[offset: offset + length]
    raise KeyError((platform, encoding))


def format4_segments(cmap_data, platform, encoding):
    """(start, end, idDelta, idRangeOffset) of one format 4 subtable."""
    sub = subtable_bytes(cmap_data, platform, encoding)
    seg_count = struct.unpack(">H", sub[6:8])[0] // 2
    ends = struct.unpack(">%dH" % seg_count, sub[14: 14 + 2 * seg_count])
    base = 16 + 2 * seg_count
    starts = struct.unpack(">%dH" % seg_count, sub[base: base + 2 * seg_count])
    deltas = struct.unpack(">%dh" % seg_count, sub[base + 2 * seg_count: base + 4 * seg_count])
    ranges = struct.unpack(">%dH" % seg_count, sub[base + 4 * seg_count: base + 6 * seg_count])
    return list(zip(starts, ends, deltas, ranges))


def format4_lookup(sub, code):
    """The glyph ID of a code as Firefox's own format 4 reader finds it: a
    binary search over the start codes, a read through idRangeOffset that
    must stay inside the subtable, and idDelta added to whatever was read
    (0 included). None where the read would leave the subtable."""
    seg_count = struct.unpack(">H", sub[6:8])[0] // 2
    def word(at):
        return struct.unpack(">H", sub[at: at + 2])[0]
    end_at, start_at = 14, 16 + 2 * seg_count
    delta_at, range_at = start_at + 2 * seg_count, start_at + 4 * seg_count
    power = 1 << (seg_count.bit_length() - 1)
    index = seg_count - power if word(start_at + 2 * (seg_count - power)) <= code else 0
    while power > 1:
        power >>= 1
        if word(start_at + 2 * (index + power)) <= code:
            index += power
    if not word(start_at + 2 * index) <= code <= word(end_at + 2 * index):
        return 0
    range_offset = word(range_at + 2 * index)
    if range_offset == 0:
        glyph = code
    else:
        at = range_at + 2 * index + range_offset + 2 * (code - word(start_at + 2 * index))
        if at + 2 > len(sub):
            return None
        glyph = word(at)
    return (glyph + word(delta_at + 2 * index)) & 0xFFFF


def raw_glyph(path, font, glyph_name):
    """The bytes of one glyph as they are in the file."""
    index = font.getGlyphID(glyph_name)
    loca = raw_table(path, "loca")
    if font["head"].indexToLocFormat == 0:
        start, end = (2 * v for v in struct.unpack(">HH", loca[2 * index: 2 * index + 4]))
    else:
        start, end = struct.unpack(">II", loca[4 * index: 4 * index + 8])
    return raw_table(path, "glyf")[start:end]


class GridFontTest(unittest.TestCase):
    fonts = {}

    @classmethod
    def setUpClass(cls):
        for family, path in FONT_PATHS.items():
            cls.fonts[family] = TTFont(path)

    def each_font(self):
        return [(family, font, EXPECTED[family]) for family, font in self.fonts.items()]

    def test_one_glyph_per_shape(self):
        for family, font, spec in self.each_font():
            with self.subTest(font=family):
                self.assertEqual(font["post"].formatType, 2.0)
                self.assertEqual(font.getGlyphOrder(), [".notdef", spec["base_name"]] + SHAPES)
                self.assertEqual(font["maxp"].numGlyphs, 5)
                self.assertLess(os.path.getsize(FONT_PATHS[family]), MAX_FONT_BYTES)

    def test_each_character_maps_to_its_shape(self):
        for family, font, spec in self.each_font():
            with self.subTest(font=family):
                cmap = font.getBestCmap()
                self.assertEqual(cmap[spec["base_code"]], spec["base_name"])
                # The other font's base is an ordinary character here.
                other_base = 0x2003 if spec["base_code"] == 0x2588 else 0x2588
                self.assertEqual(cmap[other_base], "cell1")
                wrong = [(hex(code), cmap[code]) for code in BMP_CODES
                         if code != spec["base_code"] and cmap[code] != SHAPES[cell_widths.cell_width(code)]]
                self.assertEqual(wrong[:10], [])

    def test_character_map_subtables(self):
        for family, font, _ in self.each_font():
            with self.subTest(font=family):
                tables = {(t.platformID, t.platEncID): t for t in font["cmap"].tables}
                self.assertEqual(sorted(tables), [(0, 3), (1, 0), (3, 1)])
                self.assertEqual(tables[(0, 3)].format, 4)
                self.assertEqual(tables[(3, 1)].format, 4)
                self.assertEqual(tables[(1, 0)].format, 6)
                full = set(BMP_CODES)
                self.assertEqual(len(full), 63487)
                self.assertFalse(full & set(range(0xD800, 0xE000)), "surrogates are not characters")
                for key in [(0, 3), (3, 1)]:
                    with self.subTest(subtable=key):
                        self.assertEqual(set(tables[key].cmap), full)
                mac = tables[(1, 0)]
                self.assertLessEqual(max(mac.cmap), 255)
                # Mac Roman codes stand for their own characters: 0x80 is
                # U+00C4, 0xCA U+00A0, 0xDB the euro sign.
                unicode = tables[(3, 1)].cmap
                for code in range(256):
                    with self.subTest(mac=hex(code)):
                        self.assertEqual(mac.cmap[code], unicode[ord(bytes([code]).decode("mac_roman"))])

    def test_format4_ends_with_ffff_on_glyph_zero(self):
        # U+FFFF is mapped by the closing segment, to the undefined glyph.
        for family, path in FONT_PATHS.items():
            cmap_data = raw_table(path, "cmap")
            for key in [(0, 3), (3, 1)]:
                with self.subTest(font=family, subtable=key):
                    segments = format4_segments(cmap_data, *key)
                    start, end, delta, range_offset = segments[-1]
                    self.assertEqual((start, end), (0xFFFF, 0xFFFF))
                    self.assertEqual(range_offset, 0)
                    self.assertEqual((0xFFFF + delta) & 0xFFFF, 0)
                    covered = set()
                    for s, e, _, _ in segments[:-1]:
                        covered.update(range(s, e + 1))
                    self.assertEqual(covered, set(BMP_CODES))
                    # Ascending, apart: a reader's binary search needs both.
                    for (_, end_a, _, _), (start_b, end_b, _, _) in zip(segments, segments[1:]):
                        self.assertLess(end_a, start_b)
                        self.assertLessEqual(start_b, end_b)

    def test_format4_as_firefox_reads_it(self):
        # Firefox maps characters with its own reader (and its sanitiser
        # checks the subtable), not fontTools': every code is looked up the
        # way it does it, from the bytes.
        for family, font, spec in self.each_font():
            cmap_data = raw_table(FONT_PATHS[family], "cmap")
            shape_ids = {cells: font.getGlyphID(name) for cells, name in enumerate(SHAPES)}
            base_id = font.getGlyphID(spec["base_name"])
            for key in [(0, 3), (3, 1)]:
                with self.subTest(font=family, subtable=key):
                    sub = subtable_bytes(cmap_data, *key)
                    fmt, length, language, seg_x2, search, selector, shift = struct.unpack(">7H", sub[:14])
                    self.assertEqual((fmt, language), (4, 0))
                    self.assertEqual(length, len(sub))
                    self.assertLessEqual(16 + 8 * (seg_x2 // 2), length)
                    # The search header that older readers step by.
                    count = seg_x2 // 2
                    self.assertEqual(search, 2 * 2 ** (count.bit_length() - 1))
                    self.assertEqual(selector, count.bit_length() - 1)
                    self.assertEqual(shift, seg_x2 - search)
                    self.assertEqual(sub[14 + seg_x2: 16 + seg_x2], b"\x00\x00", "reserved pad")
                    wrong = []
                    for code in range(0x10000):
                        if code == spec["base_code"]:
                            wanted = base_id
                        elif 0xD800 <= code <= 0xDFFF or code == 0xFFFF:
                            wanted = 0
                        else:
                            wanted = shape_ids[cell_widths.cell_width(code)]
                        got = format4_lookup(sub, code)
                        if got != wanted:
                            wrong.append((hex(code), got, wanted))
                    self.assertEqual(wrong[:10], [])

    def test_mac_subtable_covers_codes_0_to_255(self):
        for family, path in FONT_PATHS.items():
            with self.subTest(font=family):
                cmap_data = raw_table(path, "cmap")
                count = struct.unpack(">H", cmap_data[2:4])[0]
                for i in range(count):
                    p, e, offset = struct.unpack(">HHI", cmap_data[4 + 8 * i: 12 + 8 * i])
                    if (p, e) == (1, 0):
                        fmt, _, _, first, entries = struct.unpack(">5H", cmap_data[offset: offset + 10])
                        self.assertEqual((fmt, first, entries), (6, 0, 256))
                        break
                else:
                    self.fail("no Macintosh subtable")

    def test_base_glyph(self):
        for family, font, spec in self.each_font():
            with self.subTest(font=family):
                glyph = font["glyf"][spec["base_name"]]
                self.assertFalse(glyph.isComposite())
                self.assertEqual(glyph.numberOfContours, 1)
                coords, ends, flags = glyph.getCoordinates(font["glyf"])
                self.assertEqual([tuple(p) for p in coords], spec["base_points"])
                self.assertEqual(list(ends), [len(spec["base_points"]) - 1])
                self.assertTrue(all(f & 1 for f in flags), "all points on the curve")
                self.assertEqual(font.getBestCmap()[spec["base_code"]], spec["base_name"])
                self.assertEqual(font["hmtx"][spec["base_name"]][0], 1000)

    def test_cell_widths(self):
        for code, cells in CELLS:
            with self.subTest(code="U+%04X" % code):
                self.assertEqual(cell_widths.cell_width(code), cells)

    def test_each_character_is_its_cells_of_the_base(self):
        # One component of the base per cell (the blank font: one for a wide
        # character too, as nothing is drawn); nothing for a zero-width one.
        for family, font, spec in self.each_font():
            with self.subTest(font=family):
                glyf = font["glyf"]
                cmap = font.getBestCmap()
                base_index = font.getGlyphID(spec["base_name"])
                wanted = ARGS_ARE_XY_VALUES | ROUND_XY_TO_GRID | UNSCALED_COMPONENT_OFFSET
                components_for = {1: 1, 2: spec["wide_components"]}
                bad = []
                for code in BMP_CODES:
                    if code == spec["base_code"]:
                        continue
                    glyph = glyf[cmap[code]]
                    cells = cell_widths.cell_width(code)
                    if cells == 0:
                        if glyph.numberOfContours != 0:
                            bad.append((hex(code), "not empty"))
                        continue
                    if not glyph.isComposite() or len(glyph.components) != components_for[cells]:
                        bad.append((hex(code), "not %d components" % components_for[cells]))
                        continue
                    placed = [(c.glyphName, c.x, c.y) for c in glyph.components]
                    if placed != [(spec["base_name"], 600 * i, 0) for i in range(len(placed))]:
                        bad.append((hex(code), "components %s" % placed))
                    bounds = (glyph.xMin, glyph.yMin, glyph.xMax, glyph.yMax)
                    if bounds != spec["composite_bounds"][cells]:
                        bad.append((hex(code), "bounds %s" % (bounds,)))
                self.assertEqual(bad[:5], [])
                for code in SAMPLE_CODES:
                    cells = cell_widths.cell_width(code)
                    if code == spec["base_code"] or cells == 0:
                        continue
                    with self.subTest(code=hex(code)):
                        data = raw_glyph(FONT_PATHS[family], font, cmap[code])
                        self.assertEqual(struct.unpack(">h", data[:2])[0], -1)
                        # Composite bounds on disk.
                        self.assertEqual(struct.unpack(">h4h", data[:10])[1:], spec["composite_bounds"][cells])
                        flags, index = struct.unpack(">HH", data[10:14])
                        self.assertEqual(index, base_index)
                        if components_for[cells] == 1:
                            self.assertEqual(flags, wanted)
                            # Byte-sized arguments, both zero.
                            self.assertEqual(data[14:16], b"\x00\x00")
                        else:
                            self.assertEqual(flags, wanted | MORE_COMPONENTS)
                            self.assertEqual(data[14:16], b"\x00\x00")
                            second_flags, second_index = struct.unpack(">HH", data[16:20])
                            self.assertEqual(second_index, base_index)
                            self.assertFalse(second_flags & MORE_COMPONENTS)
                            # The second block starts where the first cell ends.
                            args = data[20:24] if second_flags & 0x0001 else data[20:22]
                            offset = struct.unpack(">hh", args)[0] if second_flags & 0x0001 else args[0]
                            self.assertEqual(offset, 600)
                # A zero-width character has no outline at all on disk.
                self.assertEqual(raw_glyph(FONT_PATHS[family], font, cmap[0x0301]), b"")

    def test_undefined_glyph(self):
        for family, font, _ in self.each_font():
            with self.subTest(font=family):
                glyph = font["glyf"][".notdef"]
                self.assertEqual(glyph.numberOfContours, 2)
                coords, ends, _ = glyph.getCoordinates(font["glyf"])
                points = [tuple(p) for p in coords]
                outer, inner = points[: ends[0] + 1], points[ends[0] + 1:]
                self.assertEqual(set(outer), {(33, 0), (33, 666), (298, 666), (298, 0)})
                self.assertEqual(set(inner), {(66, 33), (66, 633), (265, 633), (265, 33)})

                def area(contour):
                    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(contour, contour[1:] + contour[:1])) / 2

                # Opposite directions, or the inner contour fills instead of cutting.
                self.assertLess(area(outer) * area(inner), 0)
                self.assertEqual(font["hmtx"][".notdef"][0], 364)

    def test_advances(self):
        for family, font, spec in self.each_font():
            with self.subTest(font=family):
                hmtx = font["hmtx"]
                cmap = font.getBestCmap()
                exceptions = {spec["base_code"]: 1000}
                wrong = []
                for code in BMP_CODES:
                    advance, lsb = hmtx[cmap[code]]
                    if advance != exceptions.get(code, 600 * cell_widths.cell_width(code)) or lsb != 0:
                        wrong.append((hex(code), advance, lsb))
                self.assertEqual(wrong, [])
                other_base = 0x2003 if spec["base_code"] == 0x2588 else 0x2588
                self.assertEqual(hmtx[cmap[other_base]][0], 600)

    def test_metrics(self):
        for family, font, spec in self.each_font():
            with self.subTest(font=family):
                head, hhea, os2, post = font["head"], font["hhea"], font["OS/2"], font["post"]
                self.assertEqual(head.unitsPerEm, 1000)
                self.assertEqual((head.xMin, head.yMin, head.xMax, head.yMax), spec["font_bounds"])
                self.assertEqual((hhea.ascent, hhea.descent, hhea.lineGap), spec["hhea"])
                self.assertEqual(hhea.advanceWidthMax, 1200)
                self.assertEqual((os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap), (800, -200, 90))
                self.assertEqual((os2.usWinAscent, os2.usWinDescent), spec["win"])
                self.assertEqual(os2.version, 4)
                self.assertEqual(os2.xAvgCharWidth, 600)
                self.assertEqual(os2.usWeightClass, 400)
                self.assertEqual(os2.usWidthClass, 5)
                self.assertEqual(os2.fsType, 0)
                self.assertEqual(os2.fsSelection, 0x80)
                self.assertEqual((os2.usFirstCharIndex, os2.usLastCharIndex), (0x0000, 0xFFFE))
                self.assertEqual(post.italicAngle, 0)
                self.assertEqual((post.underlinePosition, post.underlineThickness), (-125, 50))
                self.assertEqual(post.isFixedPitch, 0)

    def test_names(self):
        for family, font, _ in self.each_font():
            with self.subTest(font=family):
                name = font["name"]
                for platform in [(3, 1, 0x409), (1, 0, 0)]:
                    with self.subTest(platform=platform):
                        def get(name_id):
                            record = name.getName(name_id, *platform)
                            self.assertIsNotNone(record, "name %d missing" % name_id)
                            return record.toUnicode()

                        self.assertEqual(get(1), family)
                        self.assertEqual(get(2), "Regular")
                        self.assertEqual(get(4), family)
                        self.assertEqual(get(5), "Version 001.000 ")
                        self.assertEqual(get(6), family)


def parse_width_table(text):
    """{table name: [(first, last), ...]} of the interfacer's include file."""
    tables, name = {}, None
    for line in text.splitlines():
        match = re.match(r"constexpr Range (\w+)\[\] = \{", line)
        if match:
            name = match.group(1)
            tables[name] = []
            continue
        if name:
            tables[name].extend((int(a, 16), int(b, 16)) for a, b in re.findall(r"\{0x([0-9A-F]+), 0x([0-9A-F]+)\}", line))
            if line.startswith("};"):
                name = None
    return tables


class InterfacerAgreesTest(unittest.TestCase):
    """The interfacer counts terminal columns from a table made from the
    same classification: a page's wide character fills two cells and the
    terminal shows it in two columns."""

    def test_table_is_current(self):
        with open(WIDTH_TABLE) as stream:
            self.assertEqual(stream.read(), cell_widths.cxx_tables(),
                             "run tools/fonts/cell_widths.py --cxx src/screen/char_width_table.inc")

    def test_font_advances_match_the_columns(self):
        with open(WIDTH_TABLE) as stream:
            tables = parse_width_table(stream.read())
        self.assertEqual(sorted(tables), ["kBmpMarks", "kBmpWide", "kBmpZero"])

        def inside(code, name):
            return any(lo <= code <= hi for lo, hi in tables[name])

        jamo = range(cell_widths.JAMO_MEDIAL_FINAL[0], cell_widths.JAMO_MEDIAL_FINAL[1] + 1)
        for family, path in FONT_PATHS.items():
            with self.subTest(font=family):
                font = TTFont(path)
                hmtx, cmap = font["hmtx"], font.getBestCmap()
                base = EXPECTED[family]["base_code"]
                wrong = []
                for code in BMP_CODES:
                    # Vowel and final jamo: no column in a terminal, a cell of
                    # their own in a page where they do not join.
                    if code == base or code in jamo:
                        continue
                    advance = hmtx[cmap[code]][0]
                    columns = 2 if inside(code, "kBmpWide") else 0 if inside(code, "kBmpZero") else 1
                    if advance != 600 * columns:
                        wrong.append((hex(code), advance, columns))
                    if inside(code, "kBmpMarks") and advance != 0:
                        wrong.append((hex(code), advance, "drawn mark"))
                self.assertEqual(wrong[:10], [])


class GeneratorTest(unittest.TestCase):
    def test_same_bytes_every_build(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            for outdir in (first, second):
                subprocess.run([sys.executable, os.path.join(HERE, "make_fonts.py"), "--outdir", outdir], check=True)
            for family in EXPECTED:
                with open(os.path.join(first, family + ".ttf"), "rb") as a, open(
                    os.path.join(second, family + ".ttf"), "rb"
                ) as b:
                    self.assertEqual(a.read(), b.read(), family)
            # The build's own copies came from the same generator.
            for family, path in FONT_PATHS.items():
                with open(path, "rb") as built, open(os.path.join(first, family + ".ttf"), "rb") as fresh:
                    self.assertEqual(built.read(), fresh.read(), family)


def main():
    paths = sys.argv[1:]
    temporary = None
    if not paths:
        temporary = tempfile.TemporaryDirectory()
        subprocess.run([sys.executable, os.path.join(HERE, "make_fonts.py"), "--outdir", temporary.name], check=True)
        paths = [os.path.join(temporary.name, family + ".ttf") for family in EXPECTED]
    for path in paths:
        family = os.path.splitext(os.path.basename(path))[0]
        if family not in EXPECTED:
            sys.exit("unknown font %s" % path)
        FONT_PATHS[family] = path
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    if temporary:
        temporary.cleanup()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
