import { describe, test } from "node:test";
import assert from "node:assert/strict";
import PageDimensions, {
  smallSubFrame,
  bigSubFrame,
  rawTextSubFrame,
  frameSizeOf,
  MEASURING_BOX_ID,
} from "../../src/dom/dimensions.js";
import { makePage, FakePort } from "./page_fixture.js";

// A geometry object over a page of the given scrollable size, as a plain
// window: update() reads only these.
function dimensionsFor({ pageWidth, pageHeight, innerWidth = 720, innerHeight = 800, tty, scroll = [0, 0] }) {
  const win = {
    innerWidth,
    innerHeight,
    document: {
      body: null,
      documentElement: { scrollWidth: pageWidth, scrollHeight: pageHeight },
      getElementById: () => null,
    },
  };
  const dimensions = new PageDimensions(win);
  if (tty) dimensions.tty = { width: tty[0], height: tty[1] };
  dimensions.frame.x_scroll = scroll[0];
  dimensions.frame.y_scroll = scroll[1];
  dimensions.update();
  return { dimensions, win };
}

describe("frame size of a page", () => {
  const cases = [
    { width: 1280, height: 5000, frame: [142, 500] },
    { width: 1282, height: 5000, frame: [142, 500] },
    { width: 1287, height: 5000, frame: [143, 500] },
    { width: 1280, height: 1234, frame: [142, 123] },
    { width: 4.5, height: 5, frame: [1, 1] },
  ];
  for (const c of cases) {
    test(`${c.width} x ${c.height} DOM px`, () => {
      const size = frameSizeOf(c.width, c.height);
      assert.deepEqual([size.width, size.height], c.frame);
    });
  }

  test("a page smaller than the window counts as the window's size", () => {
    const { dimensions } = dimensionsFor({ pageWidth: 300, pageHeight: 200, innerWidth: 720, innerHeight: 400 });
    assert.equal(dimensions.dom.width, 720);
    assert.equal(dimensions.dom.height, 400);
    assert.deepEqual([dimensions.frame.width, dimensions.frame.height], [80, 40]);
  });

  test("the cell is 9 x 20 and the scale 1/9 by 0.1 whatever the page", () => {
    const { dimensions } = dimensionsFor({ pageWidth: 1280, pageHeight: 5000 });
    assert.deepEqual(dimensions.char, { width: 9, height: 20 });
    assert.equal(dimensions.scale_factor.width, 1 / 9);
    assert.equal(dimensions.scale_factor.height, 0.1);
  });
});

describe("sub-frames of an 80 x 40 terminal on a 1280 x 5000 page", () => {
  const { dimensions } = dimensionsFor({ pageWidth: 1280, pageHeight: 5000, tty: [80, 40], scroll: [0, 200] });

  test("small: the view at the scroll position", () => {
    dimensions.setSubFrameDimensions("small");
    assert.deepEqual(dimensions.frame.sub, { left: 0, top: 200, width: 80, height: 80 });
    assert.deepEqual(dimensions.dom.sub, { left: 0, top: 2000, width: 720, height: 800 });
  });

  test("big after clamping is cut to the page", () => {
    dimensions.setSubFrameDimensions("big");
    assert.deepEqual(dimensions.frame.sub, { left: 0, top: 0, width: 142, height: 500 });
    assert.deepEqual(dimensions.dom.sub, { left: 0, top: 0, width: 1278, height: 5000 });
    assert.deepEqual(dimensions.getFrameMeta(), {
      sub_left: 0,
      sub_top: 0,
      sub_width: 142,
      sub_height: 500,
      total_width: 142,
      total_height: 500,
    });
  });
});

describe("big sub-frame clamping", () => {
  const tty = { width: 80, height: 40 };
  const cases = [
    {
      name: "at the top of a long page keeps its full height",
      frame: { x_scroll: 0, y_scroll: 0, width: 80, height: 10000 },
      sub: { left: 0, top: 0, width: 80, height: 1040 },
    },
    {
      name: "near the bottom may reach past the page's end",
      frame: { x_scroll: 0, y_scroll: 9900, width: 80, height: 10000 },
      sub: { left: 0, top: 9420, width: 80, height: 1040 },
    },
    {
      name: "a page shorter than the reach is cut to the page",
      frame: { x_scroll: 0, y_scroll: 0, width: 80, height: 300 },
      sub: { left: 0, top: 0, width: 80, height: 300 },
    },
    {
      name: "scrolled right on a wide page",
      frame: { x_scroll: 1000, y_scroll: 0, width: 3000, height: 100 },
      sub: { left: 520, top: 0, width: 1040, height: 100 },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      assert.deepEqual(bigSubFrame(c.frame, tty), c.sub);
    });
  }
});

describe("raw-text sub-frame", () => {
  test("a 1280 x 40000 page for a 100 x 30 window is cut to 30000 and marked", () => {
    const { dimensions } = dimensionsFor({ pageWidth: 1280, pageHeight: 40000, innerWidth: 900, innerHeight: 600, tty: [100, 30] });
    dimensions.setSubFrameDimensions("raw_text");
    assert.deepEqual(dimensions.dom.sub, { left: 0, top: 0, width: 1280, height: 30000 });
    assert.equal(dimensions.is_page_truncated, true);
    assert.equal(dimensions.frame.sub.width, 1280 / 9);
    assert.equal(dimensions.frame.sub.height, 3000);
    const meta = dimensions.getFrameMeta();
    assert.equal(meta.sub_width, 142);
    assert.equal(meta.sub_height, 3000);
    for (const value of Object.values(meta)) assert.ok(Number.isInteger(value), `${value} is not an integer`);
  });

  test("a page 1234 DOM px high gives an even 124 frame rows", () => {
    const { dimensions } = dimensionsFor({ pageWidth: 720, pageHeight: 1234, innerWidth: 720, innerHeight: 600 });
    dimensions.setSubFrameDimensions("raw_text");
    assert.equal(dimensions.frame.sub.height, 124);
    assert.equal(dimensions.dom.sub.height, 1234);
    assert.equal(dimensions.is_page_truncated, false);
  });

  const cases = [
    { width: 30000, height: 30000, truncated: false },
    { width: 30001, height: 10, truncated: true },
    { width: 10, height: 30001, truncated: true },
  ];
  for (const c of cases) {
    test(`${c.width} x ${c.height} truncated: ${c.truncated}`, () => {
      assert.equal(rawTextSubFrame(c).truncated, c.truncated);
    });
  }

  test("the truncation mark stays once set", () => {
    const { dimensions, win } = dimensionsFor({ pageWidth: 720, pageHeight: 40000 });
    dimensions.setSubFrameDimensions("raw_text");
    win.document.documentElement.scrollHeight = 500;
    dimensions.update();
    dimensions.setSubFrameDimensions("raw_text");
    assert.equal(dimensions.is_page_truncated, true);
  });
});

describe("small sub-frame", () => {
  test("is the terminal view at the scroll position, twice as many frame rows as cells", () => {
    assert.deepEqual(smallSubFrame({ x_scroll: 3, y_scroll: 14 }, { width: 80, height: 40 }), {
      left: 3,
      top: 14,
      width: 80,
      height: 80,
    });
  });
});

describe("page size changes", () => {
  test("is_new on the first update, not on an unchanged page, once per growth", () => {
    const { dimensions, win } = dimensionsFor({ pageWidth: 1000, pageHeight: 2000 });
    assert.equal(dimensions.dom.is_new, true);
    dimensions.update();
    assert.equal(dimensions.dom.is_new, false);
    const steps = [
      [1001, 2000, true],
      [1001, 2000, false],
      [1001, 2001, true],
      [1001, 2001, false],
    ];
    for (const [w, h, expected] of steps) {
      win.document.documentElement.scrollWidth = w;
      win.document.documentElement.scrollHeight = h;
      dimensions.update();
      assert.equal(dimensions.dom.is_new, expected, `${w} x ${h}`);
    }
  });
});

describe("measuring box and the report", () => {
  test("the first update with a body adds a hidden span holding M; later ones reuse it", () => {
    const page = makePage("<body><p>x</p></body>", { layout: (n) => (n.id === MEASURING_BOX_ID ? { width: 9, height: 15 } : undefined) });
    const dimensions = new PageDimensions(page.window);
    assert.equal(dimensions.findMeasuringBox(), undefined);
    dimensions.update();
    dimensions.update();
    const boxes = page.document.querySelectorAll(`#${MEASURING_BOX_ID}`);
    assert.equal(boxes.length, 1);
    assert.equal(boxes[0].textContent, "M");
    assert.equal(boxes[0].style.visibility, "hidden");
    assert.equal(page.document.body.lastElementChild, boxes[0]);
    assert.ok(dimensions.findMeasuringBox());
  });

  test("a measured cell other than 9 x 15 is logged, and the cell stays 9 x 20", () => {
    const page = makePage("<body></body>", { layout: (n) => (n.id === MEASURING_BOX_ID ? { width: 10.5, height: 17 } : undefined) });
    const dimensions = new PageDimensions(page.window);
    dimensions.channel = new FakePort("3");
    dimensions.update();
    assert.deepEqual(dimensions.channel.logTexts(), ["Using char dims 9x15", "Actual char dims 10.5x17"]);
    assert.deepEqual(dimensions.char, { width: 9, height: 20 });
  });

  test("without a body nothing is added and the cell is still 9 x 20", () => {
    const { dimensions } = dimensionsFor({ pageWidth: 100, pageHeight: 100 });
    assert.deepEqual(dimensions.char, { width: 9, height: 20 });
  });

  test("every update reports dom, frame and char; nothing is sent without a channel", () => {
    const page = makePage("<body></body>", { layout: (n) => (n.id === MEASURING_BOX_ID ? { width: 9, height: 15 } : undefined) });
    const dimensions = new PageDimensions(page.window);
    dimensions.update();
    const port = new FakePort("3");
    dimensions.channel = port;
    dimensions.tty = { width: 80, height: 40 };
    dimensions.update();
    dimensions.setSubFrameDimensions("small");
    dimensions.update();
    const reports = port.payloads("/dimensions");
    assert.equal(reports.length, 2);
    assert.deepEqual(Object.keys(reports[0]), ["dom", "frame", "char"]);
    assert.equal(reports[0].dom.sub, undefined);
    assert.deepEqual(reports[1].dom.sub, { left: 0, top: 0, width: 720, height: 800 });
    assert.deepEqual(reports[1].char, { width: 9, height: 20 });
    assert.equal(reports[1].frame.y_last_big_frame, 0);
  });
});
