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

    make_fonts.py --outdir DIR

The output is the same bytes on every run: no clock, no random input.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cell_widths import BMP_CODES, cell_width  # noqa: E402

from fontTools import agl
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.timeTools import timestampFromString
from fontTools.ttLib import newTable
from fontTools.ttLib.tables import ttProgram
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable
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


class _IndexedNames(list):
    """A glyph order whose index() is a dictionary look-up. The glyf
    compiler finds each component's glyph ID by name with list.index,
    which costs seconds over 63,487 composites."""

    def __init__(self, names):
        super().__init__(names)
        self._ids = {name: i for i, name in enumerate(names)}

    def index(self, name, *args):
        return self._ids[name]


class _SharedShape(Glyph):
    """A glyph that many names share. fontTools works out each name's
    bounds and bytes anew, twice; for one shape they are the same every
    time, so they are worked out once."""

    def recalcBounds(self, glyfTable):
        if not hasattr(self, "_bounded"):
            super().recalcBounds(glyfTable)
            self._bounded = True

    def compile(self, glyfTable, recalcBBoxes=True):
        if not hasattr(self, "_bytes"):
            self._bytes = super().compile(glyfTable, recalcBBoxes)
        return self._bytes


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
    glyph = _SharedShape()
    glyph.numberOfContours = -1
    glyph.components = components
    return glyph


def empty_glyph():
    # No outline: a mark drawn as a block would paint over the next cell.
    glyph = _SharedShape()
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


def cmap_subtable(fmt, platform, encoding, mapping):
    table = CmapSubtable.newSubtable(fmt)
    table.platformID = platform
    table.platEncID = encoding
    table.language = 0
    table.cmap = mapping
    return table


def build_font(family, spec):
    codes = BMP_CODES
    base_name = glyph_name(spec["base_code"])
    glyph_order = [".notdef"] + [glyph_name(c) for c in codes]
    assert len(set(glyph_order)) == len(glyph_order), "glyph names collide"

    builder = FontBuilder(UNITS_PER_EM, isTTF=True)
    builder.setupGlyphOrder(glyph_order)

    # U+FFFF is not listed: the closing segment that every format 4
    # subtable must end with maps U+FFFF to glyph 0, which is exactly the
    # undefined-character glyph we want there. Leaving it out also keeps
    # the OS/2 last character at U+FFFE.
    unicode_cmap = {c: glyph_name(c) for c in codes}
    cmap = newTable("cmap")
    cmap.tableVersion = 0
    cmap.tables = [
        cmap_subtable(4, 0, 3, unicode_cmap),
        cmap_subtable(6, 1, 0, mac_roman_cmap(unicode_cmap)),
        cmap_subtable(4, 3, 1, unicode_cmap),
    ]
    builder.font["cmap"] = cmap

    glyphs = {".notdef": notdef_glyph()}
    advances = {".notdef": NOTDEF_ADVANCE}
    base = simple_glyph([spec["base_contour"]])
    empty = empty_glyph()
    # One shared glyph object per shape; the compiler writes each name's own
    # copy of the bytes.
    shapes = {0: empty, 1: composite_glyph(base_name, 1), 2: composite_glyph(base_name, spec["wide_components"])}
    for code in codes:
        name = glyph_name(code)
        if name == base_name:
            glyphs[name], advances[name] = base, BASE_ADVANCE
        else:
            cells = cell_width(code)
            glyphs[name], advances[name] = shapes[cells], CELL_ADVANCE * cells
    builder.setupGlyf(glyphs)
    builder.font["glyf"].glyphOrder = _IndexedNames(glyph_order)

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
