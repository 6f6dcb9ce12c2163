import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  layoutTextNode,
  normaliseWhitespace,
  trimFirstNode,
  hasVisibleText,
  overlaps,
} from "../../src/dom/text_builder.js";
import TextBuilder from "../../src/dom/text_builder.js";
import GraphicsBuilder from "../../src/dom/graphics_builder.js";
import PageDimensions from "../../src/dom/dimensions.js";
import { makePage, FakePort } from "./page_fixture.js";

const WIDE_OPEN = { top: -1e9, bottom: 1e9, left: -1e9, right: 1e9 };

// A line box as the browser reports it for text at 15 px on 20 px lines:
// the content area starts 2.5 px into the line.
function box(column, line, cells) {
  return { left: column * 9, top: line * 20 + 2.5, width: cells * 9, height: 15, bottom: line * 20 + 17.5, right: (column + cells) * 9 };
}

function runes(placed) {
  return placed.map((p) => p.rune);
}

describe("whitespace of a text node", () => {
  const cases = [
    ["  Hello\n\t world \r\n", " Hello world "],
    ["a\u00a0\u00a0b", "a\u00a0\u00a0b"],
    ["no change", "no change"],
  ];
  for (const [input, expected] of cases) {
    test(JSON.stringify(input), () => assert.equal(normaliseWhitespace(input), expected));
  }

  const trims = [
    [" Hello ", "Hello"],
    ["  two", " two"],
    ["Hello ", "Hello"],
    [" ", ""],
    ["x", "x"],
  ];
  for (const [input, expected] of trims) {
    test(`first node ${JSON.stringify(input)}`, () => assert.equal(trimFirstNode(input), expected));
  }

  const visible = [
    [" \n\t", false],
    ["\u00a0\u00a0", false],
    ["\u2003", false],
    [" x ", true],
  ];
  for (const [input, expected] of visible) {
    test(`visible ${JSON.stringify(input)}: ${expected}`, () => assert.equal(hasVisibleText(input), expected));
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
  }
});

describe("placing one text node along its line boxes", () => {
  test("a box one cell wider than the trimmed text ends in an empty rune", () => {
    const { placed } = layoutTextNode({ text: "Hello", boxes: [box(0, 0, 6)], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN, previousBox: null });
    assert.deepEqual(runes(placed), ["H", "e", "l", "l", "o", ""]);
    assert.deepEqual(placed.map((p) => p.tty_coords.x), [0, 1, 2, 3, 4, 5]);
    assert.deepEqual(placed[1].dom_coords, { x: 9, y: 2.5 });
  });

  test("the space where the line broke is skipped and the next line starts with the next word", () => {
    const first = layoutTextNode({
      text: "alpha beta gamma",
      boxes: [box(0, 0, 10), box(0, 1, 5)],
      scroll: { x: 0, y: 0 },
      viewportSub: WIDE_OPEN,
      previousBox: null,
    });
    assert.equal(runes(first.placed).join(""), "alpha betagamma");
    const secondLine = first.placed.filter((p) => p.tty_coords.y === 1);
    assert.equal(secondLine[0].rune, "g");
    assert.equal(secondLine[0].tty_coords.x, 0);
  });

  test("a node that starts a new line after the previous node skips its leading space", () => {
    const { previousBox } = layoutTextNode({ text: "one", boxes: [box(0, 0, 3)], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN, previousBox: null });
    const { placed } = layoutTextNode({ text: " two", boxes: [box(0, 1, 3)], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN, previousBox });
    assert.equal(runes(placed).join(""), "two");
  });

  test("the break space before the next column of multi-column text is skipped too", () => {
    // The first column ends on line 3; the text goes on at the top of the
    // second column, 200 px across.
    const { placed } = layoutTextNode({
      text: "one two three four",
      boxes: [box(0, 2, 3), box(0, 3, 3), box(22, 0, 5), box(22, 1, 4)],
      scroll: { x: 0, y: 0 },
      viewportSub: WIDE_OPEN,
      previousBox: null,
    });
    assert.equal(runes(placed).join(""), "onetwothreefour");
    assert.equal(placed[6].tty_coords.x, 22);
  });

  test("a box slightly higher on the same line keeps its leading space", () => {
    const previousBox = { left: 0, top: 22.5, width: 27 };
    const { placed } = layoutTextNode({ text: " two", boxes: [{ ...box(3, 1, 4), top: 20.5 }], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN, previousBox });
    assert.deepEqual(runes(placed), [" ", "t", "w", "o"]);
  });

  test("on the same line a leading space is kept", () => {
    const { previousBox } = layoutTextNode({ text: "one", boxes: [box(0, 0, 3)], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN, previousBox: null });
    const { placed } = layoutTextNode({ text: " two", boxes: [box(3, 0, 4)], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN, previousBox });
    assert.deepEqual(runes(placed), [" ", "t", "w", "o"]);
  });

  test("lines above the sub-frame consume their characters without adding cells", () => {
    // Lines 0 and 1 lie above a view that starts at line 2 (40 px).
    const { placed } = layoutTextNode({
      text: "aaaa bbbb cccc dddd",
      boxes: [box(0, 0, 4), box(0, 1, 4), box(0, 2, 4), box(0, 3, 4)],
      scroll: { x: 0, y: 0 },
      viewportSub: { top: 40, bottom: 80, left: 0, right: 720 },
      previousBox: null,
    });
    assert.deepEqual(
      [...new Set(placed.map((p) => p.tty_coords.y))].map((row) => placed.filter((p) => p.tty_coords.y === row).map((p) => p.rune).join("")),
      ["cccc", "dddd"],
    );
  });

  test("boxes are converted to absolute positions with the scroll offset", () => {
    const { placed, previousBox } = layoutTextNode({
      text: "ab",
      boxes: [box(1, 0, 2)],
      scroll: { x: 18, y: 400 },
      viewportSub: WIDE_OPEN,
      previousBox: null,
    });
    assert.deepEqual(placed[0].tty_coords, { x: 3, y: 20 });
    assert.deepEqual(placed[0].dom_coords, { x: 27, y: 402.5 });
    assert.equal(previousBox.top, 402.5);
  });

  test("a character outside the Basic Multilingual Plane takes two cells", () => {
    const { placed } = layoutTextNode({ text: "a\u{1F600}b", boxes: [box(0, 0, 4)], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN, previousBox: null });
    assert.deepEqual(runes(placed), ["a", "\ud83d", "\ude00", "b"]);
  });

  test("no boxes (a node not rendered) give no cells", () => {
    const { placed, previousBox } = layoutTextNode({ text: "hidden", boxes: [], scroll: { x: 0, y: 0 }, viewportSub: WIDE_OPEN, previousBox: null });
    assert.equal(placed.length, 0);
    assert.equal(previousBox, null);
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
    const cell = builder.tty_grid.cells[row * dimensions.frame.width + x];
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
    assert.equal(rowText(builder, dimensions, 0, 0, 17), "Hello_link world.");
    const cells = builder.tty_grid.cells;
    assert.equal(cells[6].parent_element.tagName, "A");
    assert.equal(cells[10].parent_element.tagName, "P");
    assert.equal(page.document.querySelector("p").style.textAlign, "left");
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
    const placed = builder.tty_grid.cells.filter(Boolean).map((c) => c.rune).join("");
    assert.equal(placed, "seen");
    assert.equal(rowText(builder, dimensions, 3, 0, 2), "..");
  });

  test("only a parent's first node loses its leading and trailing space", () => {
    const layout = (node) => {
      if (node.nodeType === 1) return { left: 0, top: 0, width: 300, height: 20 };
      return { " one ": box(0, 0, 4), " two ": box(4, 0, 5) }[node.data];
    };
    const { builder, dimensions } = buildOn("<body><p> one <br> two </p></body>", layout);
    builder.buildFormattedText(() => {});
    assert.equal(rowText(builder, dimensions, 0, 0, 9), "one_ two ");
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
    assert.equal(builder.tty_grid.cells.filter(Boolean).length, 0);
  });

  test("every build starts from an empty grid", () => {
    let text = "first";
    const layout = (node) => (node.nodeType === 1 ? { left: 0, top: 0, width: 100, height: 20 } : node.data === text ? box(0, 0, text.length) : undefined);
    const { builder, page } = buildOn("<body><p id='p'>first</p></body>", layout);
    builder.buildFormattedText(() => {});
    text = "2nd";
    page.document.getElementById("p").textContent = "2nd";
    builder.buildFormattedText(() => {});
    assert.equal(builder.tty_grid.cells.filter(Boolean).map((c) => c.rune).join(""), "2nd");
  });
});
