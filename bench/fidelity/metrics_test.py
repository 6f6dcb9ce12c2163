"""Cases for the two measures.   python3 bench/fidelity/metrics_test.py"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import metrics  # noqa: E402


class WordRecall(unittest.TestCase):
    CASES = [
        # name, reference, output, expected
        ("same text", "one two three", "one two three", 1.0),
        ("layout and punctuation do not count", "one, two.\nthree", "one\n  two   three!", 1.0),
        ("words run together are lost", "let guess = 5", "letguess = 5", 1 / 3),
        ("multiset: a repeat needs its own copy", "a a a b", "a b", 0.5),
        ("extra output words cost nothing", "alpha beta", "x alpha y beta z", 1.0),
        ("case matters", "Select", "SELECT", 0.0),
        ("non-Latin words", "Größe 大小", "大小 Größe", 1.0),
        ("no words in the reference", "  -- !! ", "anything", None),
    ]

    def test_cases(self):
        for name, reference, output, expected in self.CASES:
            with self.subTest(name):
                got = metrics.word_recall(reference, output)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)


class LineFidelity(unittest.TestCase):
    CASES = [
        ("a paragraph wrapped over rows is intact",
         "the quick brown fox jumps", "the quick\n  brown fox\njumps over", 1.0),
        ("table cells: a tab in the reference, spaces in the output",
         "name\ttype\tsize", "| name    type     size |", 1.0),
        ("no-break spaces fold like spaces", "a\u00a0b c", "a b\u00a0c", 1.0),
        ("lines under three words do not count",
         "Contents\nsee also\none two three", "one two three", 1.0),
        ("a lost space breaks the line", "1. Introduction to it", "1.Introduction to it", 0.0),
        ("interleaved columns break it",
         "left side text here\nright side text", "left side Overview text here right side text", 0.5),
        ("a line broken mid-word breaks it", "print the information", "print the inf\normation", 0.0),
        ("a row broken after a hyphen joins without a space",
         "[-a|--all] [-q|--quiet]", "[-u] [-   \na|--all] [-q|--quiet]", 1.0),
        ("so does one broken after a dash", "well\u2014known fact here", "well\u2014\nknown fact here", 1.0),
        ("and one broken after a slash", 'creating "/etc/default/locale" for', 'creating "/etc/default/\nlocale" for', 1.0),
        ("a dash standing alone keeps its space", "is exactly - then more", "is exactly -\nthen more", 1.0),
        ("a word broken without a hyphen is still broken", "git stash push", "git stas\nh push", 0.0),
        ("a duplicate line counts twice", "go on now\ngo on now\nnot here either", "go on now", 2 / 3),
        ("no measured line", "a b\n\nc", "a b c", None),
    ]

    def test_cases(self):
        for name, reference, output, expected in self.CASES:
            with self.subTest(name):
                got = metrics.line_fidelity(reference, output)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)

    def test_missing_lines_are_folded_and_in_order(self):
        reference = "first   line here\nsecond line here\nthird line here"
        self.assertEqual(metrics.missing_lines(reference, "second line here"),
                         ["first line here", "third line here"])


class LostKind(unittest.TestCase):
    CASES = [
        ("a lost space", "1. Introduction here", "1.Introduction here", "spacing"),
        ("a moved space", "bit_length ( text )", "bit_length(  text )", "spacing"),
        ("a word broken over a row", "git stash push", "git stas\nh push", "spacing"),
        ("interleaved text", "left side text here", "left side Overview text here", "broken"),
        ("characters lost", "Download now after", "Dowafter", "broken"),
    ]

    def test_cases(self):
        for name, line, output, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(metrics.lost_kind(line, metrics.squeeze(output)), expected)


class Context(unittest.TestCase):
    def test_nearest_rows_hold_the_longest_run(self):
        output = "header row\nintro text\nlet guess = 5;\nprint guess\nfooter"
        context = metrics.Context(output)
        first, last, size = context.nearest("let guess = 5 ; print(guess)")
        self.assertEqual((first, last), (1, 3))  # row 3 (index 2) widened by one each way
        self.assertEqual(size, 3)  # "let guess =" ... then "5;" differs from "5"

    def test_no_word_in_common(self):
        self.assertIsNone(metrics.Context("abc def").nearest("xyz uvw"))
        self.assertIn("no word", metrics.Context("").report("xyz uvw"))


if __name__ == "__main__":
    unittest.main()
