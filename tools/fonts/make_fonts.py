#!/usr/bin/env python3
"""Makes the extension's two grid fonts.

DadedIvavIdir draws every character of the Basic Multilingual Plane as a
solid block 1000 units high and as wide as its advance; RovovEzed has the
same advances and draws nothing. The advance is 600 units per grid cell the
character takes (cell_widths.py): 600 for most, 1200 for the wide
characters a terminal shows in two columns, none for marks and format
characters. With the forced 15 px size every character then fills whole
9 px cells, and a page can switch its text between blocks and blanks
without anything moving.

Every character is thus one of a few shapes: no cell, one cell, two cells
(and the base glyph itself). Each font holds one glyph per shape, and its
character map sends whole runs of code points to the same glyph, so a font
is a few kilobytes that every new content process loads and checks quickly,
not one glyph per code point.

    make_fonts.py --outdir DIR

The output is the same bytes on every run: no clock, no random input.
"""

import argparse
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cell_widths import BMP_CODES, cell_width  # noqa: E402

from fontTools import agl
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.timeTools import timestampFromString
from fontTools.ttLib import newTable
from fontTools.ttLib.tables import ttProgram
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable, cmap_format_4
from fontTools.ttLib.tables._g_l_y_f import (
    ROUND_XY_TO_GRID,
    UNSCALED_COMPONENT_OFFSET,
    Glyph,
    GlyphComponent,
    GlyphCoordinates,
)

UNITS_PER_EM = 1000
FIRST_CODE = BMP_CODES[0]
LAST_CODE = BMP_CODES[-1]
NOTDEF_CODE = 0xFFFF
CELL_ADVANCE = 600
BASE_ADVANCE = 1000
NOTDEF_ADVANCE = 364
VERSION = "Version 001.000 "
# The glyph of each shape, by the cells it takes; the base glyph and
# .notdef come first.
SHAPE_NAMES = {0: "cell0", 1: "cell1", 2: "cell2"}
# Pinned so that rebuilding gives identical bytes.
TIMESTAMP = timestampFromString("Mon Mar 16 00:00:00 2020")

# What differs between the two fonts; everything else is shared.
FONTS = {
    "DadedIvavIdir": {
        "base_code": 0x2588,
        "base_contour": [(0, -200), (0, 800), (600, 800), (600, -200)],
        "hhea": (800, -200, 90),
        "win": (800, 200),
        # A wide character's block spans both of its cells.
        "wide_components": 2,
    },
    "RovovEzed": {
        "base_code": 0x2003,
        # A single point: a glyph that exists but paints nothing.
        "base_contour": [(0, 0)],
        "hhea": (666, 0, 90),
        "win": (666, 0),
        # Nothing is drawn either way; one component keeps the box empty.
        "wide_components": 1,
    },
}


def glyph_runs(mapping):
    """[(first, last, glyph ID)] for each run of consecutive codes that map
    to the same glyph, in code order."""
    runs = []
    for code in sorted(mapping):
        glyph = mapping[code]
        if runs and runs[-1][1] == code - 1 and runs[-1][2] == glyph:
            runs[-1][1] = code
        else:
            runs.append([code, code, glyph])
    return [tuple(run) for run in runs]


def split_runs(runs, longest):
    return [(start, min(start + longest - 1, last), glyph)
            for first, last, glyph in runs
            for start in range(first, last + 1, longest)]


def format4_bytes(runs, language):
    """A format 4 subtable in which every run reads one shared glyph ID array.

    A run of many codes on one glyph is no sequence that idDelta alone can
    map, and fontTools writes one array entry per code for it: 128 KB here,
    past format 4's 64 KB. Here each run's idRangeOffset points at the start
    of one array of 1s, and its idDelta adds the run's glyph ID less one.
    Firefox's own reader adds idDelta even to a 0 entry, so the array holds
    none. A run longer than the array is split; the array's length is the
    power of two that makes the subtable smallest (8 bytes a segment against
    2 an entry)."""
    assert runs and runs[-1][1] < 0xFFFF and all(glyph > 0 for _, _, glyph in runs)

    def segment_count(longest):
        return len(split_runs(runs, longest)) + 1

    size = min((1 << n for n in range(16)), key=lambda n: 8 * segment_count(n) + 2 * n)
    segments = [(first, last, (glyph - 1) & 0xFFFF, True) for first, last, glyph in split_runs(runs, size)]
    # Every format 4 subtable ends with a segment for U+FFFF; this one takes
    # it to glyph 0, the undefined-character glyph.
    segments.append((0xFFFF, 0xFFFF, 1, False))
    count = len(segments)
    range_offsets_at = 16 + 6 * count
    array_at = 16 + 8 * count
    length = array_at + 2 * size
    if length > 0xFFFF:
        raise ValueError("a format 4 subtable of %d bytes is past its 64 KB limit" % length)
    # idRangeOffset counts bytes from the field itself.
    offsets = [array_at - (range_offsets_at + 2 * i) if shared else 0 for i, (_, _, _, shared) in enumerate(segments)]
    search_range = 2 << (count.bit_length() - 1)

    def words(values):
        return struct.pack(">%dH" % len(values), *values)

    return b"".join([
        words([4, length, language, 2 * count, search_range, count.bit_length() - 1, 2 * count - search_range]),
        words([last for _, last, _, _ in segments]),
        words([0]),
        words([first for first, _, _, _ in segments]),
        words([delta for _, _, delta, _ in segments]),
        words(offsets),
        words([1] * size),
    ])


class _SharedRunsFormat4(cmap_format_4):
    """fontTools' format 4 subtable, written as format4_bytes() lays it out."""

    def __init__(self):
        super().__init__(4)

    def compile(self, ttFont):
        ids = {code: ttFont.getGlyphID(name) for code, name in self.cmap.items()}
        return format4_bytes(glyph_runs(ids), self.language)


def glyph_name(code):
    name = agl.UV2AGL.get(code)
    return name if name else "uni%04X" % code


def simple_glyph(contours):
    glyph = Glyph()
    points, ends = [], []
    for contour in contours:
        points.extend(contour)
        ends.append(len(points) - 1)
    glyph.numberOfContours = len(contours)
    glyph.coordinates = GlyphCoordinates(points)
    glyph.endPtsOfContours = ends
    glyph.flags = bytearray([1] * len(points))  # all on-curve
    glyph.program = ttProgram.Program()
    glyph.program.fromBytecode(b"")
    return glyph


def composite_glyph(base_name, cells):
    """The base once per cell, side by side."""
    components = []
    for cell in range(cells):
        component = GlyphComponent()
        component.glyphName = base_name
        component.x = CELL_ADVANCE * cell
        component.y = 0
        # ARGS_ARE_XY_VALUES (and MORE_COMPONENTS between components) are
        # added by the compiler.
        component.flags = ROUND_XY_TO_GRID | UNSCALED_COMPONENT_OFFSET
        components.append(component)
    glyph = Glyph()
    glyph.numberOfContours = -1
    glyph.components = components
    return glyph


def empty_glyph():
    # No outline: a mark drawn as a block would paint over the next cell.
    glyph = Glyph()
    glyph.numberOfContours = 0
    return glyph


def notdef_glyph():
    # A hollow rectangle: the outer contour clockwise, the inner one
    # counter-clockwise so that it cuts a hole.
    outer = [(33, 0), (33, 666), (298, 666), (298, 0)]
    inner = [(66, 33), (265, 33), (265, 633), (66, 633)]
    return simple_glyph([outer, inner])


def mac_roman_cmap(unicode_cmap):
    """Codes 0 to 255 of the Macintosh Roman encoding, each mapped to the
    glyph of the character it stands for, or to .notdef when that
    character lies outside the font."""
    result = {}
    for code in range(256):
        char = bytes([code]).decode("mac_roman")
        result[code] = unicode_cmap.get(ord(char), ".notdef")
    return result


def cmap_subtable(table, platform, encoding, mapping):
    table.platformID = platform
    table.platEncID = encoding
    table.language = 0
    table.cmap = mapping
    return table


def build_font(family, spec):
    base_name = glyph_name(spec["base_code"])
    glyph_order = [".notdef", base_name] + [SHAPE_NAMES[cells] for cells in sorted(SHAPE_NAMES)]

    builder = FontBuilder(UNITS_PER_EM, isTTF=True)
    builder.setupGlyphOrder(glyph_order)

    # U+FFFF is not listed: the closing segment that every format 4
    # subtable must end with maps U+FFFF to glyph 0, which is exactly the
    # undefined-character glyph we want there. Leaving it out also keeps
    # the OS/2 last character at U+FFFE.
    unicode_cmap = {c: base_name if c == spec["base_code"] else SHAPE_NAMES[cell_width(c)] for c in BMP_CODES}
    cmap = newTable("cmap")
    cmap.tableVersion = 0
    # The two Unicode records share one subtable.
    cmap.tables = [
        cmap_subtable(_SharedRunsFormat4(), 0, 3, unicode_cmap),
        cmap_subtable(CmapSubtable.newSubtable(6), 1, 0, mac_roman_cmap(unicode_cmap)),
        cmap_subtable(_SharedRunsFormat4(), 3, 1, unicode_cmap),
    ]
    builder.font["cmap"] = cmap

    base = simple_glyph([spec["base_contour"]])
    glyphs = {
        ".notdef": notdef_glyph(),
        base_name: base,
        SHAPE_NAMES[0]: empty_glyph(),
        SHAPE_NAMES[1]: composite_glyph(base_name, 1),
        SHAPE_NAMES[2]: composite_glyph(base_name, spec["wide_components"]),
    }
    advances = {".notdef": NOTDEF_ADVANCE, base_name: BASE_ADVANCE}
    advances.update({name: CELL_ADVANCE * cells for cells, name in SHAPE_NAMES.items()})
    builder.setupGlyf(glyphs)

    glyf = builder.font["glyf"]
    metrics = {}
    for name in glyph_order:
        metrics[name] = (advances[name], getattr(glyf[name], "xMin", 0))
    builder.setupHorizontalMetrics(metrics)

    ascender, descender, line_gap = spec["hhea"]
    builder.setupHorizontalHeader(ascent=ascender, descent=descender, lineGap=line_gap)

    builder.setupHead(
        unitsPerEm=UNITS_PER_EM,
        fontRevision=1.0,
        created=TIMESTAMP,
        modified=TIMESTAMP,
        # baseline at y=0, left side bearing at x=0, integer scaling
        flags=0x000B,
        lowestRecPPEM=8,
    )

    win_ascent, win_descent = spec["win"]
    builder.setupOS2(
        version=4,
        xAvgCharWidth=CELL_ADVANCE,
        usWeightClass=400,
        usWidthClass=5,
        fsType=0,
        fsSelection=1 << 7,  # use typographic metrics, nothing else
        achVendID="VNTL",
        usFirstCharIndex=FIRST_CODE,
        usLastCharIndex=LAST_CODE,
        sTypoAscender=800,
        sTypoDescender=-200,
        sTypoLineGap=90,
        usWinAscent=win_ascent,
        usWinDescent=win_descent,
        ySubscriptXSize=650,
        ySubscriptYSize=600,
        ySubscriptYOffset=75,
        ySuperscriptXSize=650,
        ySuperscriptYSize=600,
        ySuperscriptYOffset=350,
        yStrikeoutSize=50,
        yStrikeoutPosition=300,
        ulCodePageRange1=1,  # Latin 1
        sxHeight=800,
        sCapHeight=800,
        usDefaultChar=0,
        usBreakChar=0x20,
        usMaxContext=0,
    )

    builder.setupPost(
        keepGlyphNames=True,
        italicAngle=0,
        underlinePosition=-125,
        underlineThickness=50,
        isFixedPitch=0,
    )

    builder.setupNameTable(
        {
            "copyright": "Made for the Vantle text-mode browser",
            "familyName": family,
            "styleName": "Regular",
            "uniqueFontIdentifier": "Vantle: %s Regular: 001.000" % family,
            "fullName": family,
            "version": VERSION,
            "psName": family,
        }
    )
    return builder.font


def write_font(font, path):
    # Write beside the target and rename, so that a build that is stopped
    # never leaves half a font behind for the next step to pack.
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, suffix=".ttf.part")
    try:
        with os.fdopen(fd, "wb") as stream:
            font.save(stream)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def make_one(family, path):
    write_font(build_font(family, FONTS[family]), path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--outdir", required=True, help="directory for the .ttf files")
    args = parser.parse_args(argv)
    os.makedirs(args.outdir, exist_ok=True)
    jobs = [(family, os.path.join(args.outdir, family + ".ttf")) for family in FONTS]
    try:
        from concurrent.futures import ProcessPoolExecutor

        with ProcessPoolExecutor(max_workers=len(jobs)) as pool:
            for result in [pool.submit(make_one, *job) for job in jobs]:
                result.result()
    except (ImportError, NotImplementedError, OSError):
        # No process pool here (a sandbox without semaphores): one by one.
        for job in jobs:
            make_one(*job)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
