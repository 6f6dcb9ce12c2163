#!/usr/bin/env python3
"""Makes the extension's two grid fonts.

DadedIvavIdir draws every character from U+0000 to U+7EFF as a solid block
600 units wide and 1000 high; RovovEzed has the same advances and draws
nothing. With the forced 15 px size every character then takes one 9 px
wide cell, and a page can switch its text between blocks and blanks
without anything moving.

    make_fonts.py --outdir DIR

The output is the same bytes on every run: no clock, no random input.
"""

import argparse
import os
import sys
import tempfile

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
FIRST_CODE = 0x0000
LAST_CODE = 0x7EFF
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
    },
    "RovovEzed": {
        "base_code": 0x2003,
        # A single point: a glyph that exists but paints nothing.
        "base_contour": [(0, 0)],
        "hhea": (666, 0, 90),
        "win": (666, 0),
    },
}


class _IndexedNames(list):
    """A glyph order whose index() is a dictionary look-up. The glyf
    compiler finds each component's glyph ID by name with list.index,
    which costs seconds over 32,512 composites."""

    def __init__(self, names):
        super().__init__(names)
        self._ids = {name: i for i, name in enumerate(names)}

    def index(self, name, *args):
        return self._ids[name]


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


def composite_glyph(base_name):
    component = GlyphComponent()
    component.glyphName = base_name
    component.x = 0
    component.y = 0
    # ARGS_ARE_XY_VALUES is added by the compiler for an offset component.
    component.flags = ROUND_XY_TO_GRID | UNSCALED_COMPONENT_OFFSET
    glyph = Glyph()
    glyph.numberOfContours = -1
    glyph.components = [component]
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
    codes = range(FIRST_CODE, LAST_CODE + 1)
    base_name = glyph_name(spec["base_code"])
    glyph_order = [".notdef"] + [glyph_name(c) for c in codes]
    assert len(set(glyph_order)) == len(glyph_order), "glyph names collide"

    builder = FontBuilder(UNITS_PER_EM, isTTF=True)
    builder.setupGlyphOrder(glyph_order)

    # U+FFFF is not listed: the closing segment that every format 4
    # subtable must end with maps U+FFFF to glyph 0, which is exactly the
    # undefined-character glyph we want there. Leaving it out also keeps
    # the OS/2 last character at U+7EFF.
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
    base = simple_glyph([spec["base_contour"]])
    for code in codes:
        name = glyph_name(code)
        glyphs[name] = base if name == base_name else composite_glyph(base_name)
    builder.setupGlyf(glyphs)
    builder.font["glyf"].glyphOrder = _IndexedNames(glyph_order)

    glyf = builder.font["glyf"]
    metrics = {}
    for name in glyph_order:
        if name == ".notdef":
            advance = NOTDEF_ADVANCE
        elif name == base_name:
            advance = BASE_ADVANCE
        else:
            advance = CELL_ADVANCE
        metrics[name] = (advance, getattr(glyf[name], "xMin", 0))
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
