#!/usr/bin/python3
"""Fails when a unit in src/ includes a unit at its own layer or above it,
or another unit's internal/ headers.

Each line of LAYERS is one layer; a unit may include only units on lower
lines. docs/design.md draws the same picture; change both together.
"""
import pathlib
import re
import sys

LAYERS = [
    "base",
    "config screen",
    "comms cells multiline",
    "firefox input_box",
    "frame http",
    "tab",
    "ui",
    "tty",
    "entry",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"', re.M)


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {u: i for i, line in enumerate(LAYERS) for u in line.split()}
    faults = []
    for unit_dir in sorted(p for p in root.iterdir() if p.is_dir()):
        unit = unit_dir.name
        if unit not in rank:
            faults.append(f"src/{unit}: not in any layer of {pathlib.Path(__file__).name}")
            continue
        for path in sorted(unit_dir.rglob("*")):
            if path.suffix not in (".h", ".cc", ".inc"):
                continue
            text = path.read_text(encoding="utf-8")
            for m in INCLUDE.finditer(text):
                target, rest = m.group(1), m.group(2)
                if target == unit or target not in rank:
                    continue
                where = f"{path.relative_to(root.parent)}:{text[:m.start()].count(chr(10)) + 1}"
                if rest.startswith("internal/"):
                    faults.append(f"{where}: includes {target}'s internal header {rest}")
                elif rank[target] >= rank[unit]:
                    faults.append(f"{where}: {unit} includes {target}, which is not below it")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
