import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  layoutTextNode,
  boxOverlaps,
  normaliseWhitespace,
  processWhiteSpace,
  whiteSpaceRules,
  splitUnits,
  unitCells,
  transformText,
  tabSizeInCells,
  hasVisibleText,
  overlaps,
  closeSnappedGaps,
} from "../../src/dom/text_builder.js";
import TextBuilder from "../../src/dom/text_builder.js";
import GraphicsBuilder from "../../src/dom/graphics_builder.js";
import PageDimensions from "../../src/dom/dimensions.js";
import { makePage, FakePort } from "./page_fixture.js";

const WIDE_OPEN = { top: -1e9, bottom: 1e9, left: -1e9, right: 1e9 };

// A line box as the browser reports it for text at 15 px on 20 px lines:
// the content area starts 2.5 px into the line.
function box(column, line, cells, width = cells * 9) {
  return { left: column * 9, top: line * 20 + 2.5, width, height: 15, bottom: line * 20 + 17.5, right: column * 9 + width };
}

function runes(placed) {
  return placed.map((p) => p.rune);
}

// The placed characters as text rows: "." where a column has no cell.
function rows(placed) {
  const out = [];
  for (const p of placed) {
    const { x, y } = p.tty_coords;
    const row = out[y] || (out[y] = []);
    row[x] = p.rune;
  }
  return Array.from(out, (row) => (row ? Array.from(row, (rune) => (rune === undefined ? "." : rune)).join("") : ""));
}

// What the browser would answer for a range over [start, end) of the DOM
// text: the rects of its characters, from a per-character table (undefined:
// not drawn, which Firefox reports as a rect of no width).
function measureFrom(chars) {
  const calls = [];
  // Side by side drawn characters come back as one rect, as line
  // fragments do.
  const measure = (start, end) => {
    calls.push([start, end]);
    const rects = [];
    for (let i = start; i < end; i++) {
      const rect = chars[i] || { ...box(0, 0, 0), width: 0 };
      const last = rects[rects.length - 1];
      if (last && last.width > 0 && rect.width > 0 && last.top === rect.top && Math.abs(last.right - rect.left) < 0.01) {
        last.width += rect.width;
        last.right = rect.right;
      } else {
        rects.push({ ...rect });
      }
    }
    return rects;
  };
  measure.calls = calls;
  return measure;
}

function lay(text, boxes, { whiteSpace = "normal", measure = measureFrom([]), viewportSub = WIDE_OPEN, scroll = { x: 0, y: 0 }, tabs } = {}) {
  return layoutTextNode({ text, whiteSpace, boxes, measure, scroll, viewportSub, tabs });
}

describe("white space as the browser processes it", () => {
  const cases = [
    ["normal", "  Hello\n\t world \r\n", " Hello world "],
    ["normal", "a\u00a0\u00a0b", "a\u00a0\u00a0b"],
    ["nowrap", "a \n b", "a b"],
    ["pre-line", "one  two \n   three\t\tfour", "one two\nthree four"],
    ["pre", "  a\n\tb  ", "  a\n\tb  "],
    ["pre-wrap", "x  y", "x  y"],
    ["break-spaces", "x  y", "x  y"],
    ["something new", "a  b", "a b"],
    ["preserve nowrap", "a  b", "a  b"],
    ["preserve-breaks nowrap", "a  \n b", "a\nb"],
  ];
  for (const [mode, input, expected] of cases) {
    test(`${mode} ${JSON.stringify(input)}`, () => assert.equal(processWhiteSpace(input, whiteSpaceRules(mode)), expected));
  }
  test("normaliseWhitespace folds runs to one space", () => assert.equal(normaliseWhitespace("a \t\n b"), "a b"));

  const visible = [
    [" \n\t", false],
    ["\u00a0\u00a0", false],
    ["\u2003", false],
    [" x ", true],
  ];
  for (const [input, expected] of visible) {
    test(`visible ${JSON.stringify(input)}: ${expected}`, () => assert.equal(hasVisibleText(input), expected));
  }

  const transforms = [
    ["abc", "uppercase", "ABC"],
    ["ABC", "lowercase", "abc"],
    ["stra\u00dfe", "uppercase", "stra\u00dfe"], // "SS" would shift the ranges
    ["abc", "none", "abc"],
  ];
  for (const [input, transform, expected] of transforms) {
    test(`${transform} ${input}`, () => assert.equal(transformText(input, transform), expected));
  }
});

describe("units and their cells", () => {
  const cases = [
    ["ab", ["a", "b"], [1, 1]],
    ["c\u0301d", ["c\u0301", "d"], [1, 1]],
    ["\u0301x", ["\u0301", "x"], [0, 1]],
    ["\u4e00\uac00\uff21", ["\u4e00", "\uac00", "\uff21"], [2, 2, 2]],
    ["a\u{1F600}\ufe0f", ["a", "\u{1F600}\ufe0f"], [1, 2]],
    ["x\u200by", ["x\u200b", "y"], [1, 1]],
    ["\t", ["\t"], [-1]],
  ];
  for (const [text, units, cells] of cases) {
    test(JSON.stringify(text), () => {
      const split = splitUnits(text);
      assert.deepEqual(split.units, units);
      assert.deepEqual(split.units.map(unitCells), cells);
      assert.equal(split.offsets.length, units.length);
    });
  }
});

describe("overlap with the sub-frame", () => {
  const sub = { top: 100, bottom: 200, left: 0, right: 720 };
  const cases = [
    ["touching the top edge", { top: 80, bottom: 100, left: 0, right: 10 }, true],
    ["touching the bottom edge", { top: 200, bottom: 220, left: 0, right: 10 }, true],
    ["just above", { top: 80, bottom: 99.9, left: 0, right: 10 }, false],
    ["just below", { top: 200.1, bottom: 220, left: 0, right: 10 }, false],
    ["enclosing it", { top: 0, bottom: 5000, left: -10, right: 1000 }, true],
    ["right of it", { top: 120, bottom: 140, left: 721, right: 800 }, false],
  ];
  for (const [name, rect, expected] of cases) {
    test(name, () => assert.equal(overlaps(rect, sub), expected));
    // The same answer from a browser rect's corner and size.
    const domRect = { x: rect.left, y: rect.top, width: rect.right - rect.left, height: rect.bottom - rect.top };
    test(`${name}, as a browser rect`, () => assert.equal(boxOverlaps(domRect, sub), expected));
  }
});

describe("which characters of a node are drawn, along its line boxes", () => {
  // Each case: the DOM text, its white-space, its line boxes, and the rows
  // the placed characters make. The boxes are what Firefox reported for
  // these texts in the grid font.
  const cases = [
    ["a paragraph's indented first node keeps the space it draws at its end", "\n   Hello   ", "normal", [box(0, 0, 6)], ["Hello "]],
    ["a space after an inline element is drawn", " guess ", "normal", [box(3, 0, 7)], ["... guess "]],
    ["a leading space that collapsed into the one before is not", " bar\n", "normal", [box(4, 0, 3)], ["....bar"]],
    ["a section number keeps its space", "1. ", "normal", [box(0, 0, 3)], ["1. "]],
    ["the space a line broke at is skipped", "alpha beta gamma", "normal", [box(0, 0, 10), box(0, 1, 5)], ["alpha beta", "gamma"]],
    ["a node that starts a new line drops its leading space", " two", "normal", [box(0, 1, 3)], ["", "two"]],
    [
      "the break before the next column of multi-column text is skipped too",
      "one two three four",
      "normal",
      [box(0, 2, 3), box(0, 3, 3), box(22, 0, 5), box(22, 1, 4)],
      [".".repeat(22) + "three", ".".repeat(22) + "four", "one", "two"],
    ],
    ["pre keeps every space and breaks at its newlines", ";\n  second  x\nthird", "pre", [box(13, 0, 1), box(0, 1, 11), box(0, 2, 5)], [".".repeat(13) + ";", "  second  x", "third"]],
    ["an empty line of pre has no box of its own", "a\n\nb", "pre", [box(0, 0, 1), box(0, 2, 1)], ["a", "", "b"]],
    ["pre-wrap keeps runs of spaces", "x   y", "pre-wrap", [box(0, 0, 5)], ["x   y"]],
    ["pre-line folds spaces but keeps newlines", "one   two\n   three", "pre-line", [box(0, 0, 7), box(0, 1, 5)], ["one two", "three"]],
    ["nowrap folds like normal", "a  \n b", "nowrap", [box(2, 0, 3)], ["..a b"]],
    ["a wide character takes two cells, its rune in the first", "a\u4e00b", "normal", [box(0, 0, 4)], ["a\u4e00.b"]],
    ["a combining mark joins the cell before it", "c\u0301d", "normal", [box(0, 0, 2)], ["c\u0301d"]],
    ["a mark with nothing before it is dropped", "\u0301x", "normal", [box(0, 0, 1)], ["x"]],
  ];
  for (const [name, text, whiteSpace, boxes, expected] of cases) {
    test(name, () => {
      const measure = measureFrom([]);
      const { placed, perCharacter } = lay(text, boxes, { whiteSpace, measure });
      assert.deepEqual(rows(placed), expected);
      assert.equal(perCharacter, false, "the line boxes account for this text");
    });
  }

  test("a wide character is one placed character two cells wide", () => {
    const { placed } = lay("a\u4e00b", [box(0, 0, 4)]);
    assert.deepEqual(placed.map((p) => [p.rune, p.tty_coords.x, p.cells]), [["a", 0, 1], ["\u4e00", 1, 2], ["b", 3, 1]]);
  });

  test("a character outside the Basic Multilingual Plane takes two cells, one half each", () => {
    const { placed } = lay("a\u{1F600}b", [box(0, 0, 4)]);
    assert.deepEqual(runes(placed), ["a", "\ud83d", "\ude00", "b"]);
    assert.deepEqual(placed.map((p) => p.tty_coords.x), [0, 1, 2, 3]);
  });

  test("when keeping the leading space or the trailing one fit alike, the browser is asked", () => {
    // " x " in two cells: "x " (leading collapsed) or " x" (trailing at
    // the end of a line). Only the rect of the first space tells.
    const leadingDrawn = measureFrom([box(0, 0, 1)]);
    assert.deepEqual(rows(lay(" x ", [box(0, 0, 2)], { measure: leadingDrawn }).placed), [" x"]);
    const leadingCollapsed = measureFrom([]);
    assert.deepEqual(rows(lay(" x ", [box(0, 0, 2)], { measure: leadingCollapsed }).placed), ["x "]);
    assert.deepEqual(leadingCollapsed.calls, [[0, 1]]);
  });

  test("a preserved tab reaches the next stop from the block's edge, without ranges", () => {
    // <pre><span>ab</span>\tc\n\td</pre>: the node starts at column 2.
    const measure = measureFrom([]);
    const tabs = { size: 8, origin: () => 0 };
    const { placed, perCharacter } = lay("\tc\n\td", [box(2, 0, 7), box(0, 1, 9)], { whiteSpace: "pre", measure, tabs });
    assert.equal(perCharacter, false);
    assert.deepEqual(rows(placed), ["..      c", "        d"]);
    assert.deepEqual(measure.calls, []);
  });

  const tabSizes = [["8", 8], ["4", 4], ["18px", 2], ["10px", undefined], ["2em", undefined], [undefined, 8]];
  for (const [value, expected] of tabSizes) {
    test(`tab-size ${value}: ${expected} cells`, () => assert.equal(tabSizeInCells(value), expected));
  }

  test("the cheap walk asks nothing of the browser", () => {
    const measure = measureFrom([]);
    lay("alpha beta gamma", [box(0, 0, 10), box(0, 1, 5)], { measure });
    assert.deepEqual(measure.calls, []);
  });
});

describe("one line of plain text, the commonest node", () => {
  // Each case: text, its one box, the rows placed, and whether the browser
  // had to be asked per character (the quick walk gives up, the general one
  // decides).
  const cases = [
    ["a table cell's words fill their box", "Row 12", box(3, 1, 6), ["", "...Row 12"], false],
    ["a box a cell wider than the text (a space the browser drew)", "Row", box(0, 0, 4), ["Row"], true],
    ["a box off the grid's cells", "Row", box(0, 0, 3, 30), ["Row"], true],
  ];
  for (const [name, text, line, expected, perCharacter] of cases) {
    test(name, () => {
      const chars = Array.from(text, (_, i) => box(line.left / 9 + i, (line.top - 2.5) / 20, 1));
      const out = lay(text, [line], { measure: measureFrom(chars) });
      assert.deepEqual(rows(out.placed), expected);
      assert.equal(out.perCharacter, perCharacter);
    });
  }

  test("outside the sub-frame nothing is placed", () => {
    const viewportSub = { top: 100, bottom: 200, left: 0, right: 720 };
    assert.deepEqual(lay("Row 12", [box(0, 0, 6)], { viewportSub }).placed, []);
  });
});

describe("characters placed one by one where the boxes fall short", () => {
  test("a tab in pre is as many spaces as cells it spans", () => {
    // "a\tb" with the tab advancing to the next stop, 8 cells in.
    const chars = [box(0, 0, 1), box(1, 0, 7), box(8, 0, 1)];
    const { placed, perCharacter } = lay("a\tb", [box(0, 0, 9)], { whiteSpace: "pre", measure: measureFrom(chars) });
    assert.equal(perCharacter, true);
    assert.deepEqual(rows(placed), ["a       b"]);
  });

  test("a character from a fallback font goes where the browser drew it", () => {
    // Hangul before the grid fonts cover it: 13 px, and what follows moves.
    const chars = [box(0, 0, 1), { ...box(1, 0, 0), width: 13 }, { ...box(0, 0, 1), left: 22, right: 31 }];
    const { placed, perCharacter } = lay("a\uac00b", [box(0, 0, 0, 31)], { measure: measureFrom(chars) });
    assert.equal(perCharacter, true);
    assert.deepEqual(placed.map((p) => [p.rune, p.tty_coords.x]), [["a", 0], ["\uac00", 1], ["b", 2]]);
  });

  test("white space the browser collapsed is left out, a newline it draws is a space", () => {
    // "x\n\ny z" in normal flow: one newline drawn as the space, the other
    // folded into it; a fallback-font "z" sends the node this way.
    const chars = [box(0, 0, 1), box(1, 0, 1), undefined, box(2, 0, 1), box(3, 0, 1), { ...box(4, 0, 0), width: 11 }];
    const { placed } = lay("x\n\ny z", [box(0, 0, 0, 47)], { measure: measureFrom(chars) });
    assert.deepEqual(runes(placed), ["x", " ", "y", " ", "z"]);
  });

  test("words drawn in one piece take one range each; a word split by a hyphen is measured letter by letter", () => {
    // "one split two" with automatic hyphens: "one spl-" / "it two". The
    // hyphen is drawn, but it is not in the text.
    const at = (column, line) => box(column, line, 1);
    const chars = [at(0, 0), at(1, 0), at(2, 0), at(3, 0), at(4, 0), at(5, 0), at(6, 0), at(0, 1), at(1, 1), at(2, 1), at(3, 1), at(4, 1), at(5, 1)];
    const measure = measureFrom(chars);
    const { placed, perCharacter } = lay("one split two", [box(0, 0, 8), box(0, 1, 6)], { measure });
    assert.equal(perCharacter, true);
    assert.deepEqual(rows(placed), ["one spl", "it two"]);
    // "one ", then "split " (two pieces) letter by letter, then "two".
    assert.equal(measure.calls.length, 1 + 1 + 6 + 1);
  });

  test("right-to-left text goes where each letter was drawn, not in the order it is stored", () => {
    // "שלום" (shalom) is drawn from right to left.
    const chars = [box(3, 0, 1), box(2, 0, 1), box(1, 0, 1), box(0, 0, 1)];
    const { placed } = lay("שלום", [box(0, 0, 4)], { measure: measureFrom(chars) });
    assert.deepEqual(rows(placed), ["םולש"]);
  });

  test("a very long node the boxes do not account for gets their best guess, not thousands of ranges", () => {
    // 2500 lines of "a\tb" in pre with no tab stops known.
    const text = "a\tb\n".repeat(2500);
    const boxes = Array.from({ length: 2500 }, (_, line) => box(0, line, 9));
    const measure = measureFrom([]);
    const { placed } = lay(text, boxes, { whiteSpace: "pre", measure });
    assert.deepEqual(measure.calls, []);
    assert.deepEqual(rows(placed).slice(0, 2), ["a b", "a b"]);
  });

  test("characters outside the sub-frame are not placed", () => {
    const chars = [box(0, 0, 1), { ...box(0, 5, 1) }];
    const { placed } = lay("a\tb", [box(0, 0, 1), box(0, 5, 1)], {
      whiteSpace: "pre",
      measure: measureFrom([chars[0], undefined, chars[1]]),
      viewportSub: { top: 90, bottom: 200, left: 0, right: 720 },
    });
    assert.deepEqual(placed.map((p) => [p.rune, p.tty_coords.y]), [["b", 5]]);
  });
});

describe("gaps that snapping opens between pieces of text", () => {
  // "TypeError" ends at x = 84 (column 9 is the next); the next piece starts
  // `gap` px further right, where snapping puts it at `column`.
  const placeAt = (x, text = ")") => {
    const out = layoutTextNode({ text, boxes: [{ left: x, top: 2.5, width: 9 * text.length, height: 15, bottom: 17.5, right: x + 9 * text.length }], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN });
    return out.placed;
  };
  const cases = [
    // gap px, columns the next piece lands on
    { name: "padding under half a cell is closed", gap: 3, want: [9, 10] },
    { name: "no gap at all, snapped adjacent, stays", gap: 0, want: [9, 10] },
    { name: "a gap of half a cell or more stays open", gap: 5, want: [10, 11] },
    { name: "text drawn over the last character is not moved", gap: -3, want: [9, 10] },
  ];
  for (const { name, gap, want } of cases) {
    test(name, () => {
      const rowEnds = new Map([[0, { column: 9, x: 84 }]]);
      const placed = closeSnappedGaps(placeAt(84 + gap, ")."), rowEnds);
      assert.deepEqual(placed.map((p) => p.tty_coords.x), want);
      // Where Firefox drew them stays known: colours and clicks use it.
      assert.equal(placed[0].dom_coords.x, 84 + gap);
    });
  }

  test("the empty cell must be free, and only the row the last character is on counts", () => {
    const taken = closeSnappedGaps(placeAt(87), new Map([[0, { column: 9, x: 84 }]]), (column, row) => column === 9 && row === 0);
    assert.equal(taken[0].tty_coords.x, 10);
    const other = closeSnappedGaps(placeAt(87), new Map([[1, { column: 9, x: 84 }]]));
    assert.equal(other[0].tty_coords.x, 10);
  });

  test("in a build, the piece after a padded inline element follows it", () => {
    // "Raised " ends at 63; the code's text starts 3 px in, its closing
    // bracket 3 px after it: 7.33 and 16.67 cells.
    const layout = (node) => {
      if (node.nodeType === 1) return { left: 0, top: 0, width: 300, height: 20 };
      if (node.nodeType !== 3) return undefined;
      const at = { "Raised ": 0, TypeError: 66, ") here": 150 }[node.data];
      return { left: at, top: 2.5, width: node.data.length * 9, height: 15, bottom: 17.5, right: at + node.data.length * 9 };
    };
    const { builder, dimensions } = buildOn("<body><p>Raised <code>TypeError</code>) here</p></body>", layout);
    builder.buildFormattedText(() => {});
    assert.equal(rowText(builder, dimensions, 0, 0, 23), "Raised TypeError) here.");
    const bracket = builder.tty_grid.cellViews()[16];
    assert.equal(bracket.dom_coords.x, 150);
    assert.equal(bracket.parent_element.tagName, "P");
  });
});

describe("line boxes and the sub-frame", () => {
  test("lines above the sub-frame add no cells, and the lines below stay in step", () => {
    const { placed } = lay("aaaa bbbb cccc dddd", [box(0, 0, 4), box(0, 1, 4), box(0, 2, 4), box(0, 3, 4)], {
      viewportSub: { top: 40, bottom: 80, left: 0, right: 720 },
    });
    assert.deepEqual(rows(placed), ["", "", "cccc", "dddd"]);
  });

  test("boxes are converted to absolute positions with the scroll offset", () => {
    const { placed } = lay("ab", [box(1, 0, 2)], { scroll: { x: 18, y: 400 } });
    assert.deepEqual(placed[0].tty_coords, { x: 3, y: 20 });
    assert.deepEqual(placed[0].dom_coords, { x: 27, y: 402.5 });
  });

  test("no boxes (a node not rendered) give no cells and no questions", () => {
    const measure = measureFrom([]);
    const { placed } = lay("hidden", [], { measure });
    assert.equal(placed.length, 0);
    assert.deepEqual(measure.calls, []);
  });
});

// A whole text build on a jsdom page. The layout table says where the
// browser would have put each text node.
function buildOn(html, layoutOf, { paint, topElementAt, tty = [80, 40], config = {} } = {}) {
  const page = makePage(html, { layout: layoutOf, paint, topElementAt });
  const dimensions = new PageDimensions(page.window);
  const port = new FakePort("5");
  dimensions.channel = port;
  dimensions.tty = { width: tty[0], height: tty[1] };
  dimensions.update();
  dimensions.setSubFrameDimensions("small");
  const graphics = new GraphicsBuilder(port, dimensions, config);
  const builder = new TextBuilder(port, dimensions, graphics, config);
  return { page, dimensions, port, graphics, builder };
}

function rowText(builder, dimensions, row, from, to) {
  let out = "";
  for (let x = from; x < to; x++) {
    const cell = builder.tty_grid.cellAt(x, row);
    out += cell ? (cell.rune === "" ? "_" : cell.rune) : ".";
  }
  return out;
}

describe("a text build", () => {
  test('<p>Hello <a>link</a> world</p> on one line', () => {
    const layout = (node) => {
      if (node.nodeType === 1 && (node.tagName === "P" || node.tagName === "A")) return { left: 0, top: 0, width: 200, height: 20 };
      if (node.nodeType !== 3) return undefined;
      return { "Hello ": box(0, 0, 6), link: box(6, 0, 4), " world": box(10, 0, 6) }[node.data];
    };
    const { builder, dimensions, page } = buildOn("<body><p>Hello <a href='/x'>link</a> world</p></body>", layout);
    builder.buildFormattedText(() => {});
    assert.equal(rowText(builder, dimensions, 0, 0, 17), "Hello link world.");
    const cells = builder.tty_grid.cellViews();
    assert.equal(cells[6].parent_element.tagName, "A");
    assert.equal(cells[10].parent_element.tagName, "P");
    // The build writes no styles: a write would force a layout of the page.
    assert.equal(page.document.querySelector("p").getAttribute("style"), null);
  });

  test("whitespace-only nodes, nodes whose parent lies outside, unrendered nodes and our measuring box add nothing", () => {
    const layout = (node) => {
      if (node.nodeType === 1) {
        if (node.id === "far") return { left: 0, top: 5000, width: 100, height: 20 };
        if (node.id === "vantle_em_measuring_box") return { left: 0, top: 60, width: 9, height: 15 };
        return { left: 0, top: 0, width: 200, height: 100 };
      }
      if (node.data === "seen") return box(0, 1, 4);
      if (node.data === "far away") return box(0, 250, 8);
      if (node.data === "M") return box(0, 3, 1);
      if (node.data.trim() === "") return box(0, 2, 3);
      return undefined;
    };
    const html = "<body><div>\u00a0 \u00a0</div><div>seen</div><div id='far'>far away</div><script>var hidden = 1;</script></body>";
    const { builder, dimensions } = buildOn(html, layout);
    builder.buildFormattedText(() => {});
    const placed = builder.tty_grid.cellViews().filter(Boolean).map((c) => c.rune).join("");
    assert.equal(placed, "seen");
    assert.equal(rowText(builder, dimensions, 3, 0, 2), "..");
  });

  test("the space the browser draws after an inline element survives, in pre and in flow", () => {
    const layout = (node) => {
      if (node.nodeType === 1) return { left: 0, top: 0, width: 300, height: 40 };
      return { let: box(0, 0, 3), " guess = ": box(3, 0, 9), 5: box(12, 0, 1), ";": box(13, 0, 1), "1.": box(0, 1, 2), " Introduction\n": box(2, 1, 13) }[node.data];
    };
    const html = "<body><pre style='white-space: pre'><span class='kw'>let</span> guess = <span>5</span>;</pre><p><span>1.</span> Introduction\n</p></body>";
    const { builder, dimensions } = buildOn(html, layout);
    builder.buildFormattedText(() => {});
    assert.equal(rowText(builder, dimensions, 0, 0, 15), "let guess = 5;.");
    assert.equal(rowText(builder, dimensions, 1, 0, 16), "1. Introduction.");
  });

  test("the characters a page places past its right edge are kept for the HTTP service only", () => {
    // A 720 px page is 80 columns; the line runs to column 84.
    const layout = (node) => (node.nodeType === 1 ? { left: 0, top: 0, width: 720, height: 20 } : box(76, 0, 8));
    for (const [raw, kept] of [[undefined, ""], ["raw_text_plain", "wxyz"]]) {
      const { builder } = buildOn("<body><pre style='white-space: pre'>stuvwxyz</pre></body>", layout);
      builder._raw_mode_type = raw;
      builder.buildFormattedText(() => {});
      const grid = builder.tty_grid;
      const row = grid.overflow[0] || [];
      assert.equal(row.map((slot) => grid.runes[slot]).join(""), kept);
      assert.equal(builder.tty_grid.cellViews().filter(Boolean).map((c) => c.rune).join(""), "stuv");
    }
  });

  test("a node removed between collection and placement yields no cells", () => {
    const layout = (node) => (node.nodeType === 1 ? { left: 0, top: 0, width: 100, height: 20 } : box(0, 0, 4));
    const { builder, page } = buildOn("<body><p id='a'>gone</p></body>", layout);
    const original = builder._positionTextNodes.bind(builder);
    builder._positionTextNodes = () => {
      page.document.getElementById("a").firstChild.remove();
      original();
    };
    builder.buildFormattedText(() => {});
    assert.equal(builder.tty_grid.cellViews().filter(Boolean).length, 0);
  });

  test("every build starts from an empty grid", () => {
    let text = "first";
    const layout = (node) => (node.nodeType === 1 ? { left: 0, top: 0, width: 100, height: 20 } : node.data === text ? box(0, 0, text.length) : undefined);
    const { builder, page } = buildOn("<body><p id='p'>first</p></body>", layout);
    builder.buildFormattedText(() => {});
    text = "2nd";
    page.document.getElementById("p").textContent = "2nd";
    builder.buildFormattedText(() => {});
    assert.equal(builder.tty_grid.cellViews().filter(Boolean).map((c) => c.rune).join(""), "2nd");
  });
});

describe("text whose parent's box lies outside the sub-frame", () => {
  // The terminal's sub-frames drop a node whose parent lies wholly outside;
  // the HTTP service's covers the whole page and leaves it to the node's own
  // line boxes. Each case: the parent's box and the node's one line box, in
  // viewport px, and the characters placed in the terminal and the service.
  const px = (left, top, width, height = 15) => ({ left, top, width, height });
  const cases = [
    { name: "an empty box at the origin (display: contents)", parent: px(0, 0, 0, 0), line: px(0, 2.5, 36), terminal: "text", service: "text" },
    { name: "a parent inside", parent: px(0, 0, 200, 20), line: px(0, 2.5, 36), terminal: "text", service: "text" },
    { name: "moved off to the left, its text running into the page", parent: px(-200, 0, 100, 20), line: px(-18, 2.5, 36), terminal: "", service: "xt" },
    { name: "moved off to the left with its text", parent: px(-1000, 0, 100, 20), line: px(-1000, 2.5, 36), terminal: "", service: "" },
    { name: "inside, its text pushed off the page (a negative indent)", parent: px(0, 0, 200, 20), line: px(-9999, 2.5, 36), terminal: "", service: "" },
    { name: "far below the page's end", parent: px(0, 40000, 200, 20), line: px(0, 40002.5, 36), terminal: "", service: "" },
  ];
  for (const { name, parent, line, terminal, service } of cases) {
    test(name, () => {
      const layout = (node) => {
        if (node.nodeType === 1) return node.id === "p" ? parent : { left: 0, top: 0, width: 720, height: 100 };
        return node.data === "text" ? { ...line, right: line.left + line.width, bottom: line.top + line.height } : undefined;
      };
      for (const [raw, want] of [[undefined, terminal], ["raw_text_plain", service]]) {
        const { builder } = buildOn("<body><div id='p'>text</div></body>", layout);
        builder._raw_mode_type = raw;
        builder.buildFormattedText(() => {});
        assert.equal(builder.tty_grid.cellViews().filter(Boolean).map((c) => c.rune).join(""), want, raw || "terminal");
      }
    });
  }
});

describe("one line of plain ASCII is placed in one pass exactly as the general walk places it", () => {
  // Each case: a page and where the browser put its elements (a list of
  // boxes in cells, or one box in px) and text nodes, in viewport px.
  const px = (left, top, width, height = 15) => ({ left, top, width, height, right: left + width, bottom: top + height });
  const cases = [
    {
      name: "table cells, each its own one-line node",
      html: "<body><table><tr><td>Row 5</td><td>10</td><td>15</td></tr><tr><td>Row 6</td><td>12</td><td>18</td></tr></table></body>",
      text: { "Row 5": box(0, 0, 5), 10: box(8, 0, 2), 15: box(12, 0, 2), "Row 6": box(0, 1, 5), 12: box(8, 1, 2), 18: box(12, 1, 2) },
      fast: 6,
    },
    {
      name: "boxes between cells snap to the nearest one",
      html: "<body><p><a href='/a'>left</a> <a href='/b'>right</a> <a href='/c'>tied</a></p></body>",
      text: { left: px(4.4, 2.5, 36), right: px(49.6, 42.5, 45), tied: px(112.5, 82.5, 36), " ": px(0, 200, 0) },
      fast: 3,
    },
    {
      name: "a piece drawn less than half a cell after the last one closes the gap, a piece further away does not",
      html: "<body><p>Raised <code>TypeError</code>) here</p><p>Thrown <code>KeyError</code>) far</p></body>",
      text: { "Raised ": box(0, 0, 7), TypeError: px(66, 2.5, 81), ") here": px(150, 2.5, 54), "Thrown ": box(0, 1, 7), KeyError: px(66, 22.5, 72), ") far": px(152, 22.5, 45) },
      fast: 4,
    },
    {
      name: "the gap stays where the empty cell holds text already",
      html: "<body><div>X</div><p>Raised <code>TypeError</code>) here</p></body>",
      text: { X: px(144, 2.5, 9), "Raised ": box(0, 0, 7), TypeError: px(66, 2.5, 81), ") here": px(150, 2.5, 54) },
      fast: 3,
    },
    {
      name: "a box outside the sub-frame places nothing, whatever its parent",
      html: "<body><p>seen</p><p>far below</p></body>",
      text: { seen: box(0, 0, 4), "far below": box(0, 300, 9) },
      fast: 2,
    },
    {
      name: "a box that does not hold exactly the text's cells is left to the general walk",
      html: "<body><p>wide</p><p>tight</p><p>odd</p></body>",
      text: { wide: box(0, 0, 4, 45), tight: box(0, 1, 5, 36), odd: box(0, 2, 3, 29) },
      fast: 0,
    },
    {
      name: "text clipped by its overflow box keeps only what the box shows",
      html: "<body><div id='clip' style='overflow: hidden'>abcdefgh</div><p>after</p></body>",
      elements: { clip: px(0, 0, 36, 20) },
      text: { abcdefgh: box(0, 0, 8), after: box(0, 1, 5) },
      fast: 2,
    },
  ];

  const cellsOf = (builder) =>
    builder.tty_grid.cellViews()
      .map((c, i) => (c ? `${i}:${c.rune}@${c.tty_x},${c.tty_y} ${c.dom_x},${c.dom_y} ${c.parent_element.tagName}` : ""))
      .filter(Boolean);

  for (const { name, html, text, elements = {}, fast } of cases) {
    test(name, () => {
      const layout = (node) => {
        if (node.nodeType === 1) return elements[node.id] || { left: 0, top: 0, width: 720, height: 100 };
        return node.nodeType === 3 ? text[node.data] : undefined;
      };
      const build = (oneLinePass) => {
        const { builder } = buildOn(html, layout);
        let taken = 0;
        const place = builder._placeOneLine.bind(builder);
        builder._placeOneLine = (...args) => {
          if (!oneLinePass) return false;
          const placed = place(...args);
          if (placed) taken += 1;
          return placed;
        };
        builder.buildFormattedText(() => {});
        return { cells: cellsOf(builder), taken };
      };
      const general = build(false);
      const onePass = build(true);
      assert.equal(onePass.taken, fast);
      assert.deepEqual(onePass.cells, general.cells);
      assert.ok(general.cells.length > 0);
    });
  }
});
