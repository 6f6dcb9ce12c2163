// The HTTP service's warm-up: a text build thrown away, run while the render
// delay waits, so that the build after the delay runs on compiled code.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import TextBuilder from "../../src/dom/text_builder.js";
import GraphicsBuilder, { WARM_UP_BUDGET_MS } from "../../src/dom/graphics_builder.js";
import PageDimensions from "../../src/dom/dimensions.js";
import { frontElements } from "../../src/dom/text_boxes.js";
import { makePage, FakePort } from "./page_fixture.js";

const HTML =
  "<body><h1>Title</h1><p>One <a href='/x'>link</a> here</p>" +
  "<pre style='white-space: pre'>a\tb</pre><div id='bar' style='position: sticky; top: 0'>bar</div>" +
  Array.from({ length: 30 }, (_, i) => `<p>Line ${i}</p>`).join("") +
  "</body>";

// Every text node on a line of its own, as wide as its characters (a tab
// reaching the next stop of eight).
function layoutOf(node) {
  if (node.nodeType === 1) return { left: 0, top: 0, width: 720, height: 20 * 40 };
  if (node.nodeType !== 3 || node.data.trim() === "") return undefined;
  const document = node.ownerDocument;
  const walker = document.createTreeWalker(document.body, 4);
  let line = 0;
  while (walker.nextNode() && walker.currentNode !== node) line += 1;
  const cells = node.data.includes("\t") ? 9 : node.data.trim().length;
  return { left: 0, top: line * 20 + 2.5, width: cells * 9, height: 15 };
}

function service({ delay = 100, html = HTML } = {}) {
  let rectReads = 0;
  const page = makePage(html, {
    layout: (node) => {
      if (node.nodeType === 3) rectReads += 1;
      return layoutOf(node);
    },
  });
  const config = { "http-server-mode": true, "http-server": { render_delay: delay, header: "", footer: "" } };
  const dimensions = new PageDimensions(page.window);
  const port = new FakePort("5");
  dimensions.channel = port;
  dimensions.tty = { width: 80, height: 40 };
  const graphics = new GraphicsBuilder(port, dimensions, config);
  const builder = new TextBuilder(port, dimensions, graphics, config);
  let warmUps = 0;
  const warmUp = builder.warmUp.bind(builder);
  builder.warmUp = (deadline) => {
    warmUps += 1;
    warmUp(deadline);
  };
  return { page, port, builder, dimensions, warmUps: () => warmUps, rectReads: () => rectReads };
}

// The reply's text without its "Built on ..." line (the date and the time
// the build took).
function replyOf(port) {
  const [reply] = port.payloads("/raw_text");
  assert.ok(reply, "a reply was sent");
  return reply.body.replace(/\n\nBuilt on .*$/m, "");
}

// What a build could leave behind: the page's markup with every attribute,
// the builder's and the geometry's fields, the page's front boxes, and
// what was sent.
function stateOf({ page, builder, dimensions, port }) {
  const own = (object) => JSON.stringify(Object.keys(object).map((key) => [key, String(object[key])]));
  return {
    markup: page.document.documentElement.outerHTML,
    builder: own(builder),
    grid: [builder.tty_grid.count, builder.tty_grid.reserved, builder.tty_grid.overflow.length, builder._text_nodes.length],
    dimensions: JSON.stringify({ dom: dimensions.dom, frame: dimensions.frame, truncated: dimensions.is_page_truncated }),
    front: frontElements(page.document),
    sent: port.sent.length,
  };
}

describe("the warm-up in the render delay", () => {
  test("leaves the page, the builder and its geometry as they were, and the reply the same", () => {
    const run = (warm) => {
      const s = service();
      if (!warm) s.builder.warmUp = () => {};
      s.builder.sendRawText("raw_text_plain");
      const before = stateOf(s);
      const reads = s.rectReads();
      // The warm-up's own task comes first; the delay's timer is 100 ms away.
      s.page.clock.advance(0);
      if (warm) {
        assert.equal(s.warmUps(), 1);
        assert.ok(s.rectReads() > reads, "the warm-up placed text");
        assert.deepEqual(stateOf(s), before);
      }
      assert.equal(s.port.payloads("/raw_text").length, 0);
      s.page.clock.advance(100);
      return replyOf(s.port);
    };
    const warm = run(true);
    assert.match(warm, /^Title *\nOne *\nlink *\nhere *\na {7}b *\nbar *\nLine 0 *\n/m);
    assert.match(warm, /^Line 29 *$/m);
    assert.equal(warm, run(false));
  });

  test("an HTML reply is the same with and without it", () => {
    const run = (warm) => {
      const s = service();
      if (!warm) s.builder.warmUp = () => {};
      s.builder.sendRawText("raw_text_html");
      s.page.clock.advance(100);
      assert.equal(s.warmUps(), warm ? 1 : 0);
      return replyOf(s.port);
    };
    assert.equal(run(true), run(false));
  });

  test("runs only when enough of the delay is left, and for a bounded share of it", () => {
    // [render delay, ms of it already passed, deadline after the warm-up's
    // start or null for none]
    const cases = [
      [0, 0, null],
      [20, 0, null],
      [100, 85, null],
      [100, 0, WARM_UP_BUDGET_MS],
      [60, 0, 15],
      [5000, 0, WARM_UP_BUDGET_MS],
    ];
    for (const [delay, passed, budget] of cases) {
      const s = service({ delay });
      let deadline = null;
      s.builder.warmUp = (at) => {
        deadline = at - s.page.clock.now;
      };
      s.page.clock.now = 1000;
      s.builder.graphics_builder.render_delay_since = 1000 - passed;
      s.builder.sendRawText("raw_text_plain");
      s.page.clock.advance(delay);
      assert.equal(deadline, budget, `delay ${delay}, ${passed} passed`);
      assert.equal(s.port.payloads("/raw_text").length, 1);
    }
  });

  test("stops at its deadline and at its count of nodes", () => {
    const s = service({ html: `<body>${Array.from({ length: 600 }, (_, i) => `<p>${i}</p>`).join("")}</body>` });
    s.builder._raw_mode_type = "raw_text_plain";
    s.builder.warmUp(s.page.clock.now - 1);
    assert.equal(s.rectReads(), 0, "past its deadline nothing is placed");
    s.builder.warmUp(s.page.clock.now + 1);
    assert.ok(s.rectReads() > 0 && s.rectReads() < 600, `${s.rectReads()} nodes placed`);
  });

  test("the terminal's text frames get none", () => {
    const s = service();
    s.dimensions.update();
    s.dimensions.setSubFrameDimensions("small");
    s.builder.buildFormattedText(() => {});
    s.page.clock.advance(1000);
    assert.equal(s.warmUps(), 0);
  });
});
