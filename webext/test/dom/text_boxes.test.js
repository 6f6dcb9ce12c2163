import { describe, test } from "node:test";
import assert from "node:assert/strict";
import TextBuilder from "../../src/dom/text_builder.js";
import GraphicsBuilder from "../../src/dom/graphics_builder.js";
import PageDimensions from "../../src/dom/dimensions.js";
import { TextBoxes, NO_CLIP, overflowClip, settleBoxesForText, frontElements, LAYER_FIXED } from "../../src/dom/text_boxes.js";
import { makePage, FakePort } from "./page_fixture.js";

// A line box of text at 15 px on 20 px lines, as the browser reports it.
function box(column, line, cells) {
  return { left: column * 9, top: line * 20 + 2.5, width: cells * 9, height: 15 };
}

function cellsBox(column, line, columns, lines) {
  return { left: column * 9, top: line * 20, width: columns * 9, height: lines * 20 };
}

// A whole text build on a jsdom page: `elements` gives each element's box by
// id, `texts` each text node's line boxes by its text.
function build(html, { elements = {}, texts = {}, topElementAt, raw = false } = {}) {
  const layout = (node) => {
    if (node.nodeType === 1) return elements[node.id] || cellsBox(0, 0, 80, 40);
    return texts[node.data];
  };
  const page = makePage(html, { layout, topElementAt: topElementAt && ((x, y) => topElementAt(x, y, page.document)) });
  const dimensions = new PageDimensions(page.window);
  const port = new FakePort("5");
  dimensions.channel = port;
  dimensions.tty = { width: 80, height: 40 };
  dimensions.update();
  dimensions.setSubFrameDimensions("small");
  const graphics = new GraphicsBuilder(port, dimensions, {});
  const builder = new TextBuilder(port, dimensions, graphics, {});
  if (raw) builder._raw_mode_type = "raw_text_plain";
  builder.buildFormattedText(() => {});
  const row = (y, from = 0, to = 20) => {
    let out = "";
    for (let x = from; x < to; x++) {
      const cell = builder.tty_grid.cellAt(x, y);
      out += cell && cell.rune ? cell.rune : ".";
    }
    return out;
  };
  return { page, builder, row };
}

describe("text clipped by an overflow box", () => {
  // A sidebar two rows high with its own scrolling; its third entry falls
  // below it, on the row of the main column's first line.
  const sidebar = `<body><div id="side" style="overflow-y: auto"><div>Entry 1</div><div>Entry 2</div><div>Entry 3</div></div>
    <p id="main">Main column</p></body>`;
  const layout = {
    elements: { side: cellsBox(0, 0, 10, 2), main: cellsBox(0, 2, 80, 1) },
    texts: { "Entry 1": box(0, 0, 7), "Entry 2": box(0, 1, 7), "Entry 3": box(0, 2, 7), "Main column": box(0, 2, 11) },
  };
  for (const raw of [false, true]) {
    test(`a scrolled sidebar's hidden entry stays off the main column (${raw ? "text service" : "terminal"})`, () => {
      const { row } = build(sidebar, { ...layout, raw });
      assert.equal(row(0), "Entry 1.............");
      assert.equal(row(2), "Main column.........");
    });
  }

  test("what a closed details element holds is not drawn, its summary is", () => {
    const html = `<body><details id="d"><summary id="s">History</summary><p id="h">v0.1.25 Added</p></details><p id="p">The last portion</p></body>`;
    const { row } = build(html, {
      texts: { History: box(0, 0, 7), "v0.1.25 Added": box(0, 1, 13), "The last portion": box(0, 1, 16) },
    });
    assert.deepEqual([row(0), row(1)], ["History.............", "The last portion...."]);
  });

  // A code block five cells wide that scrolls sideways.
  const code = `<body><pre id="code" style="overflow-x: auto">0123456789</pre></body>`;
  const codeLayout = { elements: { code: cellsBox(0, 0, 5, 1) }, texts: { "0123456789": box(0, 0, 10) } };
  const cases = [
    ["the terminal shows what the box shows", false, "01234..............."],
    ["the text service keeps the whole line", true, "0123456789.........."],
  ];
  for (const [name, raw, expected] of cases) {
    test(`a sideways-scrolling code block: ${name}`, () => assert.equal(build(code, { ...codeLayout, raw }).row(0), expected));
  }

  test("a narrow button's label: only what fits in the button", () => {
    const html = `<body><button id="b" style="overflow-x: hidden; overflow-y: hidden">Subscribe to our newsletter</button><p id="p">next</p></body>`;
    const { row } = build(html, {
      elements: { b: cellsBox(0, 0, 6, 1), p: cellsBox(0, 1, 80, 1) },
      texts: { "Subscribe to our newsletter": [box(0, 0, 10), box(0, 1, 7), box(0, 2, 10)], next: box(0, 1, 4) },
    });
    assert.deepEqual([row(0), row(1), row(2)], ["Subscr..............", "next................", "...................."]);
  });
});

describe("the clip rectangle of an element", () => {
  const html = `<body>
    <div id="clip" style="overflow-x: hidden; overflow-y: hidden; border-style: solid; border-left-width: 2px; border-top-width: 3px">
      <p id="in">in</p><span id="abs" style="position: absolute">abs</span>
      <div id="fixed" style="position: fixed"><p id="in-fixed">x</p></div>
      <div id="pos" style="position: relative; overflow-x: hidden"><span id="abs-in-pos" style="position: absolute">y</span></div>
    </div>
    <span id="inline" style="display: inline; overflow-x: hidden; overflow-y: hidden"><b id="in-inline">z</b></span></body>`;
  const rects = { clip: { left: 10, top: 20, width: 100, height: 50 }, pos: { left: 30, top: 40, width: 20, height: 10 } };
  const page = makePage(html, { layout: (node) => (node.nodeType === 1 ? rects[node.id] : undefined) });
  const boxes = new TextBoxes(page.window);
  const outer = { left: 12, top: 23, right: 110, bottom: 70 };
  const cases = [
    ["text in the box: its padding box", "in", outer],
    ["an absolute box whose containing block is outside: no clip", "abs", NO_CLIP],
    ["a fixed box: no clip", "in-fixed", NO_CLIP],
    ["an absolute box in a positioned clipping box: both clips", "abs-in-pos", { left: 30, top: 23, right: 50, bottom: 70 }],
    ["an inline box clips nothing", "in-inline", NO_CLIP],
  ];
  for (const [name, id, expected] of cases) {
    test(name, () => assert.deepEqual(boxes.clipOf(page.document.getElementById(id)), expected));
  }

  test("only the axes that clip", () => {
    const rect = { left: 0, top: 0, right: 100, bottom: 50 };
    assert.deepEqual(overflowClip(rect, { overflowX: "visible", overflowY: "auto" }), { left: -Infinity, right: Infinity, top: 0, bottom: 50 });
    assert.deepEqual(overflowClip(rect, { overflowX: "scroll", overflowY: "hidden" }, true), { left: -Infinity, right: Infinity, top: 0, bottom: 50 });
    assert.equal(overflowClip(rect, { overflowX: "visible", overflowY: "visible" }), NO_CLIP);
  });
});

describe("fixed and sticky boxes in front", () => {
  // A header stuck at the top of the view over the heading the page has
  // scrolled under it; the heading's last word reaches past the header.
  const page = (background) =>
    `<body><header id="header" style="position: sticky; background-color: ${background}">Header</header><h1 id="heading">Heading under it</h1></body>`;
  const elements = { header: cellsBox(0, 0, 10, 1), heading: cellsBox(0, 0, 80, 1) };
  const texts = { Header: box(0, 0, 6), "Heading under it": box(0, 0, 16) };
  const headerOnTop = (x, y, document) => (x < 90 && y < 20 ? document.getElementById("header") : document.body);
  // Without a front box, only the grid's collision rule: the first
  // character placed in a cell keeps it.
  const cases = [
    ["a box in front, with its own background, wins over the text it covers", "rgb(34, 68, 136)", headerOnTop, "Header....der it...."],
    ["a transparent box lets the text behind it show", "rgba(0, 0, 0, 0)", headerOnTop, "Headerg under it...."],
    ["a box drawn behind the page covers nothing", "rgb(34, 68, 136)", undefined, "Headerg under it...."],
  ];
  for (const [name, background, topElementAt, expected] of cases) {
    test(name, () => assert.equal(build(page(background), { elements, texts, topElementAt }).row(0), expected));
  }
});

describe("settling boxes for the text service", () => {
  const html = `<body><header id="f" style="position: fixed; top: 0">f</header><nav id="s" style="position: sticky; top: 5px">s</nav>
    <div id="grows" style="overflow-y: auto; height: 50px; max-height: 50px">long</div><div id="fits" style="overflow-y: scroll; height: 50px">short</div></body>`;
  const page = makePage(html);
  const get = (id) => page.document.getElementById(id);
  const sizes = { grows: [50, 500], fits: [50, 40] };
  for (const [id, [client, scroll]] of Object.entries(sizes)) {
    Object.defineProperty(get(id), "clientHeight", { value: client });
    Object.defineProperty(get(id), "scrollHeight", { value: scroll });
  }
  settleBoxesForText(page.window);
  const style = (id, name) => [get(id).style.getPropertyValue(name), get(id).style.getPropertyPriority(name)];

  test("a fixed box becomes absolute and still stands in front", () => {
    assert.deepEqual(style("f", "position"), ["absolute", "important"]);
    assert.equal(new TextBoxes(page.window).layerOf(get("f")), LAYER_FIXED);
    assert.ok(frontElements(page.document).includes(get("f")));
  });

  test("a sticky box goes back into the flow, where it was", () => {
    assert.deepEqual(style("s", "position"), ["relative", "important"]);
    assert.deepEqual(style("s", "top"), ["auto", "important"]);
  });

  test("a box that scrolls grows to its content; one that fits keeps its height", () => {
    assert.deepEqual([style("grows", "height"), style("grows", "max-height")], [["auto", "important"], ["none", "important"]]);
    assert.deepEqual(style("fits", "height"), ["50px", ""]);
  });
});
