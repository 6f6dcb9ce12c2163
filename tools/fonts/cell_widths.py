#!/usr/bin/env python3
"""How many grid cells each character of the Basic Multilingual Plane
takes, for the grid fonts and for the interfacer's idea of terminal
columns. One source for both, so that the page grid and the terminal agree.

    cell_widths.py --cxx FILE    # writes the interfacer's range tables

A character takes 2 cells when its East Asian Width is W or F (CJK
ideographs, Hangul syllables, fullwidth forms), as terminals show them;
0 cells when it is a combining or enclosing mark, a format character, or
another default-ignorable code point, which browsers draw with no width of
their own; 1 cell otherwise. The answers come from the running Python's
Unicode database, so the same Python gives the same tables.
"""

import argparse
import os
import sys
import tempfile
import unicodedata

# Every BMP code point but the surrogates, which are not characters, and
# U+FFFF, which the fonts leave on the undefined-character glyph.
BMP_CODES = [c for c in range(0x0000, 0xFFFF) if not 0xD800 <= c <= 0xDFFF]

# Default_Ignorable_Code_Point characters of the BMP that are not marks or
# format characters (DerivedCoreProperties.txt): fillers and reserved
# ignorables. Browsers hide them whatever the font says.
_IGNORABLE_LETTERS = [(0x115F, 0x1160), (0x3164, 0x3164), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8)]

# Where EastAsianWidth.txt gives unassigned code points a width other than
# narrow: the CJK ideograph blocks. (Python reports every unassigned code
# point as F, which no terminal follows.)
_WIDE_UNASSIGNED = [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF)]

# Hangul vowel and final jamo: terminals give them no column (they join the
# initial consonant before them), while in a page each one that does not
# combine is a character of its own. The interfacer treats them as zero
# width, the fonts as one cell.
JAMO_MEDIAL_FINAL = (0x1160, 0x11FF)


def cell_width(code):
    char = chr(code)
    category = unicodedata.category(char)
    if category == "Cn":
        return 2 if any(lo <= code <= hi for lo, hi in _WIDE_UNASSIGNED) else 1
    if category in ("Mn", "Me", "Cf"):
        return 0
    if any(lo <= code <= hi for lo, hi in _IGNORABLE_LETTERS):
        return 0
    if unicodedata.east_asian_width(char) in ("W", "F"):
        return 2
    return 1


def terminal_width(code):
    """The interfacer's column count: the cells, but for the jamo above."""
    if JAMO_MEDIAL_FINAL[0] <= code <= JAMO_MEDIAL_FINAL[1]:
        return 0
    return cell_width(code)


def is_drawn_mark(code):
    """Zero-width characters the interfacer sends after their base
    character: combining and enclosing marks, but not the emoji and text
    variation selectors, which make some terminals draw the base two
    columns wide and others not."""
    if code in (0xFE0E, 0xFE0F):
        return False
    return unicodedata.category(chr(code)) in ("Mn", "Me")


def ranges(test):
    out, start, last = [], None, None
    for code in range(0x0000, 0x10000):
        if 0xD800 <= code <= 0xDFFF or code == 0xFFFF or not test(code):
            continue
        if start is not None and code == last + 1:
            last = code
            continue
        if start is not None:
            out.append((start, last))
        start = last = code
    if start is not None:
        out.append((start, last))
    return out


def cxx_tables():
    def table(name, comment, items):
        lines = ["// %s" % comment, "constexpr Range %s[] = {" % name]
        row = []
        for lo, hi in items:
            row.append("{0x%04X, 0x%04X}," % (lo, hi))
            if len(row) == 6:
                lines.append("    " + " ".join(row))
                row = []
        if row:
            lines.append("    " + " ".join(row))
        lines.append("};")
        return "\n".join(lines)

    parts = [
        "// Made by tools/fonts/cell_widths.py --cxx from Unicode %s; do not edit."
        % unicodedata.unidata_version,
        "// The grid fonts are made from the same classification.",
        table("kBmpWide", "Two columns: East Asian Width W and F.", ranges(lambda c: terminal_width(c) == 2)),
        table("kBmpZero", "No column: marks, format characters, ignorables, vowel and final jamo.",
              ranges(lambda c: terminal_width(c) == 0)),
        table("kBmpMarks", "Zero-width characters sent after their base: Mn and Me but the emoji and text selectors.",
              ranges(is_drawn_mark)),
    ]
    return "\n\n".join(parts) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cxx", required=True, help="the C++ include file to write")
    args = parser.parse_args(argv)
    directory = os.path.dirname(os.path.abspath(args.cxx))
    fd, temporary = tempfile.mkstemp(dir=directory, suffix=".part")
    with os.fdopen(fd, "w") as stream:
        stream.write(cxx_tables())
    os.chmod(temporary, 0o644)
    os.replace(temporary, args.cxx)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
