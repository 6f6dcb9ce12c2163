import { describe, test } from "node:test";
import assert from "node:assert/strict";
import PageDimensions from "../../src/dom/dimensions.js";
import GraphicsBuilder, { rgbAt, rgbList } from "../../src/dom/graphics_builder.js";
import TTYGrid from "../../src/dom/tty_grid.js";
import TTYCell from "../../src/dom/tty_cell.js";
import { makePage, FakePort } from "./page_fixture.js";

// A page that is white, with a blue band from DOM y 100 down; text shows as
// red blocks in the band x < 90 whenever the text is shown.
function paint(x, y, shown) {
  if (shown && x < 90 && y >= 100 && y < 120) return [255, 0, 0];
  return y >= 100 ? [0, 0, 255] : [255, 255, 255];
}

function setup({ tty = [12, 5], scroll = [0, 0], config = {}, pageWidth = 720, pageHeight = 800 } = {}) {
  const page = makePage("<body><p>x</p></body>", { paint, width: pageWidth, height: pageHeight });
  const dimensions = new PageDimensions(page.window);
  const port = new FakePort("11");
  dimensions.channel = port;
  dimensions.tty = { width: tty[0], height: tty[1] };
  dimensions.frame.x_scroll = scroll[0];
  dimensions.frame.y_scroll = scroll[1];
  dimensions.update();
  const graphics = new GraphicsBuilder(port, dimensions, config);
  return { page, dimensions, port, graphics };
}

describe("pixel helpers", () => {
  const bytes = Uint8ClampedArray.from([1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255]);
  test("rgbAt reads inside and gives empty values outside", () => {
    assert.deepEqual(rgbAt(bytes, 2, 2, 1, 1), [10, 11, 12]);
    for (const [x, y] of [[-1, 0], [2, 0], [0, 2], [0, -1]]) {
      assert.deepEqual(rgbAt(bytes, 2, 2, x, y), [undefined, undefined, undefined], `${x},${y}`);
    }
  });
  test("rgbList drops alpha and keeps row order", () => {
    assert.deepEqual(rgbList(bytes, 2, 2, 2), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    assert.deepEqual(rgbList(bytes, 2, 1, 2), [1, 2, 3, 7, 8, 9]);
  });
});

describe("pixel frames", () => {
  test("a small frame has one pixel per column and frame row, read at the scale of the grid", () => {
    const { dimensions, port, graphics, page } = setup({ scroll: [0, 6] });
    graphics.hideText();
    dimensions.setSubFrameDimensions("small");
    // The text build normally sizes the canvas first; here it has not run.
    graphics.sendFrame();
    const [frame] = port.payloads("/frame_pixels");
    assert.deepEqual(Object.keys(frame), ["meta", "colours"]);
    assert.deepEqual(frame.meta, { sub_left: 0, sub_top: 6, sub_width: 12, sub_height: 10, total_width: 80, total_height: 80, id: 11 });
    assert.equal(frame.colours.length, 12 * 10 * 3);
    // Frame rows 6..9 lie above DOM y 100 (white); from row 10 the band.
    assert.deepEqual(frame.colours.slice(0, 3), [255, 255, 255]);
    assert.deepEqual(frame.colours.slice(4 * 12 * 3, 4 * 12 * 3 + 3), [0, 0, 255]);
    const call = page.drawCalls.at(-1);
    assert.deepEqual([call.x, call.y, call.w, call.h, call.bg], [0, 60, 108, 100, "rgb(255,255,255)"]);
    assert.equal(call.sx, 1 / 9);
    assert.equal(call.sy, 0.1);
    // The context's scale does not outlive the capture.
    assert.equal(graphics._screenshot_ctx._sx, 1);
  });

  test("a sub-frame of zero size sends nothing and says so", () => {
    const { dimensions, port, graphics } = setup();
    dimensions.tty = { width: 0, height: 0 };
    dimensions.setSubFrameDimensions("small");
    graphics.sendFrame();
    assert.deepEqual(port.payloads("/frame_pixels"), []);
    assert.ok(port.logTexts().includes("Not sending empty pixels frame"));
  });

  test("the JPEG picture is one pixel per column and frame row at the configured quality", () => {
    const { dimensions, graphics } = setup({ config: { "http-server": { jpeg_compression: 0.5 } }, pageWidth: 1280, pageHeight: 900 });
    dimensions.setSubFrameDimensions("raw_text");
    const uri = graphics._getScaledDataURI();
    assert.equal(uri, "data:image/jpeg;base64,FAKE142x90q0.5");
  });
});

describe("text captures", () => {
  test("hidden then shown, leaving the text hidden; single pixels from either capture", () => {
    const { dimensions, graphics, page } = setup({ scroll: [0, 10] });
    dimensions.setSubFrameDimensions("small");
    let called = 0;
    graphics.getOnOffScreenshots(() => called++);
    assert.equal(called, 1);
    const classes = page.document.body.classList;
    assert.ok(classes.contains("vantle-hide-text") && !classes.contains("vantle-show-text"));
    assert.deepEqual(page.drawCalls.map((c) => c.shown), [true, true]);
    // The canvas is sized to the sub-frame's DOM rectangle for unscaled captures.
    assert.deepEqual([page.drawCalls[0].canvasWidth, page.drawCalls[0].canvasHeight], [108, 100]);
    assert.deepEqual(graphics.getUnscaledFGPixelAt(5, 110), [255, 0, 0]);
    assert.deepEqual(graphics.getUnscaledFGPixelAt(95, 110), [0, 0, 255]);
    // Outside the sub-frame's DOM rectangle (x 0..107, y 100..199).
    assert.deepEqual(graphics.getUnscaledFGPixelAt(108, 110), [undefined, undefined, undefined]);
    assert.deepEqual(graphics.getUnscaledBGPixelAt(5, 99), [undefined, undefined, undefined]);
    assert.deepEqual(graphics.getUnscaledBGPixelAt(5, 199), [0, 0, 255]);
  });

  test("the first capture of an already hidden page has no text; the second shows it", () => {
    const { dimensions, graphics } = setup({ scroll: [0, 10] });
    graphics.hideText();
    dimensions.setSubFrameDimensions("small");
    graphics.getOnOffScreenshots(() => {});
    assert.deepEqual(graphics.getUnscaledBGPixelAt(5, 110), [0, 0, 255]);
    assert.deepEqual(graphics.getUnscaledFGPixelAt(5, 110), [255, 0, 0]);
  });

  test("a capture the browser refuses leaves empty pixels and the build goes on", () => {
    const { dimensions, graphics, port } = setup();
    graphics._screenshot_ctx.drawWindow = () => {
      throw new Error("NS_ERROR_FAILURE");
    };
    dimensions.setSubFrameDimensions("small");
    let called = 0;
    graphics.getOnOffScreenshots(() => called++);
    assert.equal(called, 1);
    assert.deepEqual(graphics.getUnscaledFGPixelAt(5, 5), [undefined, undefined, undefined]);
    assert.ok(port.logTexts().includes("Capture of 108x100 failed: NS_ERROR_FAILURE"));
    graphics.sendFrame();
    assert.ok(port.logTexts().includes("Not sending empty pixels frame"));
  });

  test("the HTTP service waits its render delay with the text shown", () => {
    const { dimensions, graphics, page } = setup({ config: { "http-server-mode": true, "http-server": { render_delay: 40 } } });
    dimensions.setSubFrameDimensions("small");
    let called = 0;
    graphics.getOnOffScreenshots(() => called++);
    assert.equal(called, 0);
    assert.ok(page.document.body.classList.contains("vantle-show-text"));
    page.clock.advance(39);
    assert.equal(called, 0);
    page.clock.advance(1);
    assert.equal(called, 1);
    assert.ok(page.document.body.classList.contains("vantle-hide-text"));
  });
});

describe("adding cells to the grid", () => {
  function gridFor({ experimental = false, fg = () => [1, 2, 3], bg = () => [9, 9, 9], top } = {}) {
    const samples = [];
    const graphics = {
      getUnscaledFGPixelAt: (x, y) => (samples.push([x, y]), fg(x, y)),
      getUnscaledBGPixelAt: (x, y) => bg(x, y),
    };
    const page = makePage("<body><p id='a'>a</p><p id='b'>b</p></body>", { topElementAt: top });
    const dimensions = { frame: { width: 10 }, char: { width: 9, height: 20 }, window: page.window };
    const grid = new TTYGrid(dimensions, graphics, { vantle: { use_experimental_text_visibility: experimental } });
    const a = page.document.getElementById("a");
    const b = page.document.getElementById("b");
    const cell = (x, y, parent, rune = "x", dom = { x: x * 9 + 0.4, y: y * 20 + 2.5 }) =>
      new TTYCell(rune, 1, x, y, dom.x, dom.y, parent);
    return { grid, samples, a, b, cell, page };
  }

  test("colours are sampled half a cell across and down from the corner, rounded", () => {
    const { grid, samples, a, cell } = gridFor();
    assert.equal(grid.addCell(cell(2, 3, a, "x", { x: 18.2, y: 62.5 })), true);
    assert.deepEqual(samples, [[23, 73]]);
    const stored = grid.cellViews()[3 * 10 + 2];
    assert.equal(stored.index, 32);
    assert.deepEqual(stored.fg_colour, [1, 2, 3]);
    assert.deepEqual(stored.bg_colour, [9, 9, 9]);
  });

  const visibility = [
    { name: "off: text the colour of its background stays", experimental: false, fg: [5, 5, 5], bg: [5, 5, 5], kept: true },
    { name: "on: text the colour of its background goes", experimental: true, fg: [5, 5, 5], bg: [5, 5, 5], kept: false },
    { name: "on: visible text stays", experimental: true, fg: [5, 5, 6], bg: [5, 5, 5], kept: true },
    { name: "on: no sample on either side counts as equal", experimental: true, fg: [undefined, undefined, undefined], bg: [undefined, undefined, undefined], kept: false },
    { name: "off: no sample keeps empty components", experimental: false, fg: [undefined, undefined, undefined], bg: [undefined, undefined, undefined], kept: true },
  ];
  for (const c of visibility) {
    // The text service samples no colours for itself, only for the test.
    for (const service of [false, true]) {
      test(`experimental visibility ${c.name}${service ? " (text service)" : ""}`, () => {
        const { grid, a, cell, samples } = gridFor({ experimental: c.experimental, fg: () => c.fg, bg: () => c.bg });
        grid.sample_colours = !service;
        assert.equal(grid.addCell(cell(0, 0, a)), c.kept);
        assert.equal(grid.cellViews()[0] !== undefined, c.kept);
        assert.equal(samples.length, service && !c.experimental ? 0 : 1);
      });
    }
  }

  test("a collision keeps the first cell unless the second's element is on top at its position", () => {
    let topId = "a";
    const { grid, a, b, cell, page } = gridFor({ top: () => page.document.getElementById(topId) });
    grid.addCell(cell(1, 1, a, "1"));
    assert.equal(grid.addCell(cell(1, 1, b, "2")), false);
    assert.equal(grid.cellViews()[11].rune, "1");
    topId = "b";
    assert.equal(grid.addCell(cell(1, 1, b, "3")), true);
    assert.equal(grid.cellViews()[11].rune, "3");
  });

  test("columns outside the page grid are dropped instead of landing in another row", () => {
    const { grid, a, cell } = gridFor();
    for (const [x, y] of [[10, 0], [-1, 1], [0, -1], [25, 2]]) {
      assert.equal(grid.addCell(cell(x, y, a)), false, `${x},${y}`);
    }
    assert.equal(grid.cellViews().filter(Boolean).length, 0);
    assert.equal(grid.cellAt(10, 0), undefined);
  });

  test("a grid with room made for the whole page finds and refuses cells as an empty one does", () => {
    const { grid, a, b, cell } = gridFor({ top: () => null });
    grid.reserve(10 * 30);
    assert.equal(grid.cellAt(4, 2), undefined);
    assert.equal(grid.addCell(cell(4, 2, a, "1")), true);
    assert.equal(grid.addCell(cell(4, 2, b, "2")), false);
    assert.equal(grid.addCell(cell(5, 40, a, "3")), true, "beyond the room made");
    assert.deepEqual([grid.cellAt(4, 2).rune, grid.cellAt(5, 40).rune], ["1", "3"]);
    grid.clear();
    grid.reserve(Number.MAX_SAFE_INTEGER);
    assert.equal(grid.reserved, 0, "no room made past the cap");
  });

  test("room made for a window of rows, and more cells than the grid first holds, keep every cell where it was put", () => {
    const { grid, a, cell } = gridFor({ top: () => null });
    const rows = 300;
    // Rows 100 to 109 looked up without the table; the rest, before and
    // after, through it; a cell stored before the room was made moves in.
    grid.addCell(cell(3, 105, a, "w"));
    grid.reserve(10 * 10, 10 * 100);
    for (let y = 0; y < rows; y++) {
      for (let x = 0; x < 10; x++) if (x !== 3 || y !== 105) grid.addCell(cell(x, y, a, String.fromCharCode(65 + ((x + y) % 26))));
    }
    assert.equal(grid.count, 10 * rows);
    const views = grid.cellViews();
    assert.equal(views.filter(Boolean).length, 10 * rows);
    for (const [x, y] of [[0, 0], [9, 99], [3, 105], [0, 110], [9, 299]]) {
      const want = x === 3 && y === 105 ? "w" : String.fromCharCode(65 + ((x + y) % 26));
      assert.equal(grid.cellAt(x, y).rune, want, `${x},${y}`);
      assert.deepEqual(grid.cellAt(x, y).dom_coords, { x: x * 9 + 0.4, y: y * 20 + 2.5 });
      assert.equal(views[y * 10 + x].parent_element, a);
      assert.equal(grid.has(x, y), true);
    }
    assert.equal(grid.has(0, rows), false);
  });

  test("the topmost-element test asks in viewport coordinates", () => {
    const asked = [];
    const page = makePage("<body><p id='a'>a</p></body>", { topElementAt: (x, y) => (asked.push([x, y]), page.document.getElementById("a")) });
    page.window.scrollX = 9;
    page.window.scrollY = 400;
    const a = page.document.getElementById("a");
    const cell = new TTYCell("x", 1, 2, 21, 18, 422.5, a);
    assert.equal(cell.isHighestLayer(page.window), true);
    assert.deepEqual(asked, [[9, 22.5]]);
  });
});
