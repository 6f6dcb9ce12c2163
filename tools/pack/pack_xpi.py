#!/usr/bin/env python3
"""Packs the extension archive.

    pack_xpi.py --out vantle.xpi NAME=PATH ...

Each NAME=PATH puts the file at PATH into the archive as NAME, in the order
given. The same inputs give the same bytes: every entry carries one fixed
date and the same permissions, and nothing of the build machine (owner,
absolute paths, times) goes in. The archive is written beside its target
and renamed into place, so a stopped build never leaves half an archive.
"""

import argparse
import os
import sys
import tempfile
import zipfile

# The earliest date a zip entry can hold; any fixed date would do.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)


def parse_entry(text):
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError("expected NAME=PATH, got %r" % text)
    if name.startswith("/") or ".." in name.split("/") or "\\" in name:
        raise argparse.ArgumentTypeError("archive name must be relative: %r" % name)
    return name, path


def pack(out, entries):
    names = [name for name, _ in entries]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        raise ValueError("duplicate archive names: %s" % ", ".join(duplicates))
    directory = os.path.dirname(os.path.abspath(out))
    os.makedirs(directory, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=directory, suffix=".part")
    try:
        with os.fdopen(fd, "wb") as stream:
            with zipfile.ZipFile(stream, "w") as archive:
                for name, path in entries:
                    with open(path, "rb") as source:
                        data = source.read()
                    info = zipfile.ZipInfo(name, date_time=FIXED_DATE)
                    info.compress_type = zipfile.ZIP_DEFLATED
                    info.create_system = 3  # Unix, so that the mode below is read
                    info.external_attr = (0o100644 & 0xFFFF) << 16
                    archive.writestr(info, data, compresslevel=9)
        os.chmod(temporary, 0o644)
        os.replace(temporary, out)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv):
    parser = argparse.ArgumentParser(description="Packs the extension archive.")
    parser.add_argument("--out", required=True, help="archive to write")
    parser.add_argument("entries", nargs="+", type=parse_entry, metavar="NAME=PATH")
    args = parser.parse_args(argv)
    try:
        pack(args.out, args.entries)
    except (OSError, ValueError) as error:
        print("pack_xpi.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
