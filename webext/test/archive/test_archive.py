#!/usr/bin/env python3
"""Checks the extension archive that the program carries.

    test_archive.py DUMP_TOOL XPI STAGE_DIR VERSION

DUMP_TOOL writes the archive embedded in a binary to a file; XPI is the
packed archive of the build, STAGE_DIR the directory of the generated
files it was packed from, VERSION the program's version.
"""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

WEBEXT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ROOT = os.path.dirname(WEBEXT)
ARGS = {}

EXPECTED_NAMES = [
    "manifest.json",
    "background.js",
    "content.js",
    "assets/styles.css",
    "assets/DadedIvavIdir.ttf",
    "assets/RovovEzed.ttf",
    "assets/vantle-schema.json",
    "assets/icons/vantle-48.png",
    "assets/icons/vantle-96.png",
    "help/help.html",
]


def source_of(name):
    """Where the build takes an archive member from."""
    generated = os.path.join(ARGS["stage"], name)
    if name in ("background.js", "content.js", "assets/styles.css") or name.endswith(".ttf"):
        return generated
    if name == "assets/vantle-schema.json" and not os.path.exists(os.path.join(WEBEXT, name)):
        return generated
    return os.path.join(WEBEXT, name)


class EmbeddedArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dumped = os.path.join(cls.tmp.name, "embedded.xpi")
        subprocess.run([ARGS["dump"], cls.dumped], check=True)
        with open(cls.dumped, "rb") as stream:
            cls.embedded = stream.read()
        cls.archive = zipfile.ZipFile(cls.dumped)

    @classmethod
    def tearDownClass(cls):
        cls.archive.close()
        cls.tmp.cleanup()

    def test_embedded_bytes_are_the_packed_archive(self):
        with open(ARGS["xpi"], "rb") as stream:
            packed = stream.read()
        self.assertGreater(len(packed), 0)
        self.assertEqual(len(self.embedded), len(packed))
        self.assertEqual(self.embedded, packed)

    def test_holds_exactly_the_extension_files(self):
        self.assertEqual(self.archive.namelist(), EXPECTED_NAMES)
        # Installed as a temporary add-on: no signature files.
        self.assertFalse([n for n in self.archive.namelist() if n.startswith("META-INF")])
        self.assertIsNone(self.archive.testzip())

    def test_members_are_their_sources(self):
        for name in EXPECTED_NAMES:
            with self.subTest(name=name):
                with open(source_of(name), "rb") as stream:
                    self.assertEqual(self.archive.read(name), stream.read())

    def test_entries_carry_no_build_machine_details(self):
        for info in self.archive.infolist():
            with self.subTest(name=info.filename):
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual(info.external_attr >> 16, 0o100644)
                self.assertEqual(info.extra, b"")

    def test_icons_are_empty(self):
        for name in ("assets/icons/vantle-48.png", "assets/icons/vantle-96.png"):
            self.assertEqual(self.archive.read(name), b"")

    def test_manifest(self):
        manifest = json.loads(self.archive.read("manifest.json"))
        self.assertEqual(manifest["manifest_version"], 2)
        self.assertEqual(manifest["name"], "Vantle")
        self.assertEqual(manifest["version"], ARGS["version"])
        self.assertEqual(manifest["description"], "Renders the browser as realtime, interactive, TTY-compatible text")
        self.assertEqual(manifest["icons"], {"48": "assets/icons/vantle-48.png", "96": "assets/icons/vantle-96.png"})
        self.assertEqual(manifest["background"], {"scripts": ["background.js"]})
        self.assertEqual(
            manifest["content_scripts"],
            [{"matches": ["*://*/*"], "js": ["content.js"], "css": ["assets/styles.css"], "run_at": "document_start"}],
        )
        self.assertEqual(manifest["web_accessible_resources"], ["assets/DadedIvavIdir.ttf", "assets/RovovEzed.ttf"])
        self.assertEqual(manifest["permissions"], ["<all_urls>", "webRequest", "webRequestBlocking", "dns", "privacy", "tabs"])
        self.assertRegex(
            manifest["browser_specific_settings"]["gecko"]["id"],
            r"^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$",
        )

    def test_everything_the_manifest_names_is_packed(self):
        manifest = json.loads(self.archive.read("manifest.json"))
        named = list(manifest["icons"].values()) + manifest["background"]["scripts"]
        for script in manifest["content_scripts"]:
            named += script["js"] + script["css"]
        named += manifest["web_accessible_resources"]
        names = set(self.archive.namelist())
        for path in named:
            with self.subTest(path=path):
                self.assertIn(path, names)

    # Each font's source is its bytes first, then its file: the packed sheet
    # is the source sheet with nothing else changed.
    def test_stylesheet_carries_the_packed_fonts_and_names_their_files(self):
        manifest = json.loads(self.archive.read("manifest.json"))
        css = self.archive.read("assets/styles.css").decode("utf-8")
        sources = re.findall(r"src:\s*url\(data:font/ttf;base64,([A-Za-z0-9+/=]+)\) format\('truetype'\),"
                             r"\s*url\('(/assets/[A-Za-z]+\.ttf)'\) format\('truetype'\);", css)
        self.assertEqual([url for _, url in sources], ["/assets/DadedIvavIdir.ttf", "/assets/RovovEzed.ttf"])
        for data, url in sources:
            with self.subTest(url=url):
                self.assertEqual(base64.b64decode(data), self.archive.read(url.lstrip("/")))
                self.assertIn(url.lstrip("/"), manifest["web_accessible_resources"])
        with open(os.path.join(WEBEXT, "assets", "styles.css"), encoding="utf-8") as f:
            original = f.read()
        self.assertEqual(re.sub(r"url\(data:[^)]*\) format\('truetype'\),\s*", "", css), original)

    def test_json_members_parse(self):
        for name in ("manifest.json", "assets/vantle-schema.json"):
            with self.subTest(name=name):
                self.assertIsInstance(json.loads(self.archive.read(name)), dict)

    def test_scripts_are_self_contained(self):
        # Firefox loads both as classic scripts: a module import or export
        # left in a bundle would stop the script at its first line.
        for name in ("background.js", "content.js"):
            with self.subTest(name=name):
                text = self.archive.read(name).decode("utf-8")
                self.assertIsNone(re.search(r"^\s*(import|export)\s", text, re.M))


class PackerTest(unittest.TestCase):
    def pack(self, out, entries):
        return subprocess.run(
            [sys.executable, os.path.join(ROOT, "tools", "pack", "pack_xpi.py"), "--out", out]
            + ["%s=%s" % e for e in entries],
            capture_output=True,
            text=True,
        )

    def test_same_inputs_same_bytes(self):
        entries = [(name, source_of(name)) for name in EXPECTED_NAMES]
        with tempfile.TemporaryDirectory() as tmp:
            again = os.path.join(tmp, "again.xpi")
            result = self.pack(again, entries)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(again, "rb") as a, open(ARGS["xpi"], "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_refuses_bad_entries(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "f")
            with open(source, "w") as stream:
                stream.write("x")
            out = os.path.join(tmp, "out.xpi")
            cases = [
                ("missing file", [("a", os.path.join(tmp, "nope"))]),
                ("duplicate name", [("a", source), ("a", source)]),
                ("absolute name", [("/etc/a", source)]),
                ("escaping name", [("../a", source)]),
            ]
            for label, entries in cases:
                with self.subTest(case=label):
                    result = self.pack(out, entries)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertFalse(os.path.exists(out), "no archive is left behind")
                    self.assertEqual([f for f in os.listdir(tmp) if f.endswith(".part")], [])


class EmbedderTest(unittest.TestCase):
    def embed(self, css, fonts):
        with tempfile.TemporaryDirectory() as tmp:
            sheet, out = os.path.join(tmp, "styles.css"), os.path.join(tmp, "out", "styles.css")
            with open(sheet, "w") as f:
                f.write(css)
            for name in fonts:
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(b"font bytes")
            result = subprocess.run(
                [sys.executable, os.path.join(ROOT, "tools", "fonts", "embed_fonts.py"),
                 "--css", sheet, "--fonts", tmp, "--out", out], capture_output=True, text=True)
            return result, os.path.exists(out)

    # A sheet that would reach pages without its fonts fails the build.
    def test_refuses_a_sheet_it_cannot_fill(self):
        face = "@font-face { src: url('/assets/%s') format('truetype'); }"
        cases = [
            ("font file missing", face % "A.ttf", []),
            ("one of two missing", face % "A.ttf" + face % "B.ttf", ["A.ttf"]),
            ("no font named", "html * { color: red; }", []),
        ]
        for label, css, fonts in cases:
            with self.subTest(case=label):
                result, written = self.embed(css, fonts)
                self.assertNotEqual(result.returncode, 0)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(written)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    ARGS.update(dump=sys.argv[1], xpi=sys.argv[2], stage=sys.argv[3], version=sys.argv[4])
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
