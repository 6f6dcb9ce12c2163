#!/usr/bin/env python3
"""Writes the rendering stylesheet with the grid fonts inside it.

Each @font-face source url('/assets/NAME.ttf') of the stylesheet gets the
font's bytes as a data: address in front of it; the file stays as the
second source. Firefox loads a font from a data: address at once, while it
lays the page out, where a font file of the extension comes through the
browser's main process some time later: until then the page is laid out in
a stand-in font, and laid out again when the grid font arrives. With the
bytes in the sheet the first layout is already on the grid.

    embed_fonts.py --css assets/styles.css --fonts DIR --out OUT

DIR holds the fonts the stylesheet names (make_fonts.py's output). Fails,
writing nothing, if the stylesheet names a font that is not there or names
none. The output is the same bytes for the same inputs.
"""

import argparse
import base64
import os
import re
import sys

# A source as the stylesheet writes it: the extension's own font file.
SOURCE = re.compile(r"src:\s*url\('/assets/([A-Za-z0-9_-]+\.ttf)'\)\s*format\('truetype'\)")


def embed(css, fonts_dir):
    """The stylesheet's text with each font source embedded; raises ValueError."""
    missing = []

    def replace(match):
        name = match.group(1)
        path = os.path.join(fonts_dir, name)
        if not os.path.isfile(path):
            missing.append(name)
            return match.group(0)
        with open(path, "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        return (f"src: url(data:font/ttf;base64,{data}) format('truetype'),\n"
                f"       url('/assets/{name}') format('truetype')")

    out, count = SOURCE.subn(replace, css)
    if missing:
        raise ValueError(f"no font file for {', '.join(missing)} in {fonts_dir}")
    if count == 0:
        raise ValueError("the stylesheet names no font file")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--css", required=True)
    parser.add_argument("--fonts", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    with open(options.css, encoding="utf-8") as f:
        css = f.read()
    try:
        text = embed(css, options.fonts)
    except ValueError as error:
        print(f"embed_fonts.py: {error}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(options.out)), exist_ok=True)
    temporary = options.out + ".tmp"
    with open(temporary, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(temporary, options.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
