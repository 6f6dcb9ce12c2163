"""The two fidelity measures, and the report of the lines an output lost.

A word is a maximal run of Unicode word characters (Python's \\w: letters,
digits, underscore), so punctuation never decides a match but two words run
together ("letguess") count as both lost. White space is every character for
which str.isspace() holds (tabs, line breaks, no-break spaces included).

    word_recall(reference, output)      share of the reference's words found
    line_fidelity(reference, output)    share of its lines found intact
"""

import collections
import difflib
import re

WORD = re.compile(r"\w+")
MIN_LINE_WORDS = 3


def words(text):
    return WORD.findall(text)


def fold(text):
    """Every run of white space, line breaks included, becomes one space; no
    space is left at either end."""
    return " ".join(text.split())


# Browsers break lines after a hyphen, a dash or a slash with no space there,
# so a row that ends in one right after a non-space character may be one word
# going on ("/etc/default/" and "locale").
HYPHEN_BREAK = re.compile(r"(\S[-\u2010\u2013\u2014/])[ \t\u00a0]*\n[ \t\u00a0]*(?=\S)")


def folded_forms(output):
    """The output folded, and folded again with rows that break after a hyphen,
    dash or slash joined to the next row without a space. A line is intact if
    either holds it."""
    return fold(output), fold(HYPHEN_BREAK.sub(r"\1", output))


def is_intact(line, forms):
    return any(line in form for form in forms)


def word_recall(reference, output):
    """The share of the reference's words, counted as a multiset, that the
    output has: a word the reference has three times and the output once
    scores one of three. None when the reference has no words."""
    wanted = collections.Counter(words(reference))
    total = sum(wanted.values())
    if total == 0:
        return None
    have = collections.Counter(words(output))
    return sum(min(count, have[word]) for word, count in wanted.items()) / total


def measured_lines(reference):
    """The reference's lines that count: those of three words or more, folded.
    A line that occurs twice counts twice."""
    return [fold(line) for line in reference.split("\n") if len(words(line)) >= MIN_LINE_WORDS]


def line_fidelity(reference, output):
    """The share of the measured lines of the reference that are substrings of
    the folded output (either form). None when the reference has no such line."""
    lines = measured_lines(reference)
    if not lines:
        return None
    forms = folded_forms(output)
    return sum(1 for line in lines if is_intact(line, forms)) / len(lines)


def missing_lines(reference, output):
    """The measured lines not found intact, in reference order."""
    forms = folded_forms(output)
    return [line for line in measured_lines(reference) if not is_intact(line, forms)]


def squeeze(text):
    return "".join(text.split())


def lost_kind(line, output_squeezed):
    """"spacing" when the line's characters are all there in order and only
    white space differs (a space lost, moved or added); "broken" otherwise
    (characters missing, or others between them)."""
    return "spacing" if squeeze(line) in output_squeezed else "broken"


class Context:
    """Finds, for a lost line, the output rows that come closest to it: the
    longest run of the line's words that the output has in a row."""

    def __init__(self, output):
        self.rows = output.split("\n")
        self.tokens = []
        self.row_of = []
        for number, row in enumerate(self.rows):
            for token in row.split():
                self.tokens.append(token)
                self.row_of.append(number)
        self.matcher = difflib.SequenceMatcher(None, autojunk=False)
        self.matcher.set_seq2(self.tokens)

    def nearest(self, line, spread=1):
        """(first row, last row, matched words) of the best match, widened by
        `spread` rows each way, or None when no word of the line is there."""
        wanted = line.split()
        self.matcher.set_seq1(wanted)
        match = self.matcher.find_longest_match(0, len(wanted), 0, len(self.tokens))
        if match.size == 0:
            return None
        first = self.row_of[match.b]
        last = self.row_of[match.b + match.size - 1]
        return max(0, first - spread), min(len(self.rows) - 1, last + spread), match.size

    def report(self, line):
        found = self.nearest(line)
        if found is None:
            return "  (no word of it in the output)\n"
        first, last, size = found
        out = ["  nearest: rows %d-%d, %d of %d words in a row\n" % (first + 1, last + 1, size, len(line.split()))]
        for number in range(first, last + 1):
            out.append("  %5d | %s\n" % (number + 1, self.rows[number].rstrip()))
        return "".join(out)
