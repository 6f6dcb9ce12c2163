import { describe, test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import DOMManager from "../../src/dom/manager.js";
import { pageFlags } from "../../src/dom/common_mixin.js";
import { MEASURING_BOX_ID } from "../../src/dom/dimensions.js";
import { frontElements } from "../../src/dom/text_boxes.js";
import { makePage, fakeBrowser, flushPromises } from "./page_fixture.js";

const PAGE = `<html><head><title>Fixture &amp; co</title></head><body>
<p id="p">Hello <a id="link" href="/next">link</a> world</p>
<input id="field" type="text"><div id="rich" role="textbox">old</div>
</body></html>`;

// Where the browser would have laid out PAGE: one line at the top.
function layoutOfPage(node) {
  if (node.nodeType === 1) {
    if (node.id === MEASURING_BOX_ID) return { left: 0, top: 500, width: 9, height: 15 };
    if (node.id === "field") return { left: 0, top: 40, width: 90, height: 20 };
    if (node.id === "rich") return { left: 0, top: 80, width: 90, height: 20 };
    return { left: 0, top: 0, width: 720, height: 20 };
  }
  const boxes = { "Hello ": [0, 6], link: [6, 4], " world": [10, 6], old: [0, 3] };
  const found = boxes[node.data];
  if (!found) return undefined;
  const top = node.data === "old" ? 82.5 : 2.5;
  return { left: found[0] * 9, top, width: found[1] * 9, height: 15 };
}

const INTERACTIVE = { http_server_mode_type: "interactive", vantle: { custom_css: "p { color: red }" } };

async function startAgent({ html = PAGE, layout = layoutOfPage, topElementAt, measuringBox = false, readyState, paint, fonts, replyAfter } = {}) {
  const page = makePage(html, { layout, topElementAt, paint });
  if (fonts) Object.defineProperty(page.document, "fonts", { value: fonts, configurable: true });
  if (readyState) {
    Object.defineProperty(page.document, "readyState", { get: () => readyState.value, configurable: true });
  }
  if (measuringBox) {
    const box = page.document.createElement("span");
    box.id = MEASURING_BOX_ID;
    page.document.body.appendChild(box);
  }
  const browser = fakeBrowser(7);
  if (replyAfter !== undefined) {
    // The background's reply to the registration, that many ms later.
    const send = browser.runtime.sendMessage;
    browser.runtime.sendMessage = (message) =>
      new Promise((resolve) => page.clock.setTimeout(() => resolve(send(message)), replyAfter));
  }
  const agent = new DOMManager({ window: page.window, browser });
  const connect = async (ms = 0) => {
    page.clock.advance(ms);
    await flushPromises();
    return browser.ports[0];
  };
  return { page, browser, agent, connect };
}

// An agent in TTY mode on an 80 x 40 terminal with its first big frames sent.
async function ttyAgent(options = {}) {
  const started = await startAgent(options);
  const port = await started.connect();
  port.deliver("/tty_size,80,40");
  port.deliver(`/config,${JSON.stringify(options.config || INTERACTIVE)}`);
  return { ...started, port };
}

beforeEach(() => {
  pageFlags.is_first_frame_finished = false;
});

describe("registration", () => {
  test("registers at once and opens a port named by the tab id", async () => {
    const { browser, connect } = await startAgent();
    // Before any timer has run: a timer's turn waits for the page's parser.
    assert.equal(browser.registrations, 1);
    const port = await connect(0);
    assert.equal(browser.registrations, 1);
    assert.equal(port.name, "7");
    assert.deepEqual(port.logLines()[0], ["Webextension postCommsInit()"]);
    assert.deepEqual(port.payloads("/tab_info"), [{ url: "http://site.test/page.html", title: "Fixture &amp; co" }]);
    assert.ok(port.sent.includes("/status,page_init"));
  });

  test("a title holding half a surrogate pair is sent as whole text", async () => {
    const { connect } = await startAgent({ html: "<html><head><title>x\ud83d y</title></head><body></body></html>" });
    const port = await connect();
    assert.deepEqual(port.payloads("/tab_info")[0].title, "x\ufffd y");
    assert.doesNotMatch(port.sent.find((m) => m.startsWith("/tab_info,")), /\\ud83d/);
  });

  test("waits 100 ms when an earlier agent left its measuring box", async () => {
    const { browser, connect } = await startAgent({ measuringBox: true });
    await connect(99);
    assert.equal(browser.registrations, 0);
    await connect(1);
    assert.equal(browser.registrations, 1);
  });

  test("a failed registration leaves the page without a channel and does not throw", async () => {
    const page = makePage(PAGE);
    const browser = fakeBrowser(7);
    browser.runtime.sendMessage = async () => {
      throw new Error("no background");
    };
    const agent = new DOMManager({ window: page.window, browser });
    page.clock.advance(0);
    await flushPromises();
    assert.equal(agent.channel, undefined);
    assert.equal(browser.ports.length, 0);
  });

  test("a document already loaded still has its text hidden and its load seen", async () => {
    const state = { value: "complete" };
    const { page, agent, connect } = await startAgent({ readyState: state });
    const port = await connect();
    assert.equal(agent.is_dom_loaded, true);
    assert.equal(agent.is_page_finished_loading, true);
    port.deliver(`/config,${JSON.stringify(INTERACTIVE)}`);
    page.clock.advance(1);
    assert.ok(page.document.body.classList.contains("vantle-hide-text"));
    const texts = port.logTexts();
    assert.equal(texts.filter((t) => t === "DOM LOADED").length, 1);
    assert.equal(texts.filter((t) => t === "PAGE LOADED").length, 1);
  });
});

describe("hiding the text", () => {
  test("waits for both the document and the builders, in either order", async () => {
    const state = { value: "loading" };
    const { page, agent, connect } = await startAgent({ readyState: state });
    const port = await connect();
    const hidden = () => page.document.body.classList.contains("vantle-hide-text");
    port.deliver(`/config,${JSON.stringify(INTERACTIVE)}`);
    assert.equal(hidden(), false);
    state.value = "interactive";
    page.window.dispatchEvent(new page.window.Event("DOMContentLoaded"));
    assert.equal(hidden(), true);
    assert.equal(agent.is_dom_loaded, true);
  });
});

describe("configuration and TTY mode", () => {
  test("the big frames go out text first, then pixels, and again 500 ms later", async () => {
    const { port, page } = await ttyAgent();
    const frames = () => port.commands().filter((c) => c === "/frame_text" || c === "/frame_pixels");
    assert.deepEqual(frames(), ["/frame_text", "/frame_pixels"]);
    page.clock.advance(499);
    assert.equal(frames().length, 2);
    page.clock.advance(1);
    assert.deepEqual(frames(), ["/frame_text", "/frame_pixels", "/frame_text", "/frame_pixels"]);
    const [text] = port.payloads("/frame_text");
    assert.deepEqual(Object.keys(text), ["meta", "text", "colours", "input_boxes"]);
    assert.equal(text.meta.id, 7);
    assert.equal(text.text.slice(0, 16).join(""), "Hello link world");
    assert.equal(Object.keys(text.input_boxes).length, 2);
  });

  // The browser's font set, with each font's load settled by the test.
  function pendingFonts() {
    const loads = {};
    return {
      loads,
      load(font) {
        return new Promise((resolve, reject) => {
          loads[font] = { resolve, reject };
        });
      },
    };
  }

  const gridFontCases = [
    { name: "both fonts arrive", settle: (f) => Object.values(f.loads).forEach((l) => l.resolve([{}])), wait: 0 },
    { name: "a font fails", settle: (f) => { f.loads["15px DadedIvavIdir"].reject(new Error("bad font")); f.loads["15px RovovEzed"].resolve([{}]); }, wait: 0 },
    { name: "the fonts never come", settle: () => {}, wait: 3000 },
  ];
  for (const c of gridFontCases) {
    test(`the first big frames wait for the grid fonts: ${c.name}`, async () => {
      const fonts = pendingFonts();
      const { port, page } = await ttyAgent({ fonts });
      assert.deepEqual(Object.keys(fonts.loads), ["15px DadedIvavIdir", "15px RovovEzed"], "asked for at the start");
      const frames = () => port.commands().filter((cmd) => cmd === "/frame_text" || cmd === "/frame_pixels");
      await flushPromises();
      assert.deepEqual(frames(), []);
      c.settle(fonts);
      page.clock.advance(c.wait);
      await flushPromises();
      assert.deepEqual(frames(), ["/frame_text", "/frame_pixels"]);
      page.clock.advance(500);
      assert.equal(frames().length, 4, "and again 500 ms later");
    });
  }

  test("the user's style sheet is added to the body", async () => {
    const { page } = await ttyAgent();
    const styles = [...page.document.body.querySelectorAll("style")].map((s) => s.textContent);
    assert.deepEqual(styles, ["p { color: red }"]);
  });

  test("a configuration that is not an object is logged and changes nothing", async () => {
    const { connect, agent } = await startAgent();
    const port = await connect();
    for (const bad of ["null", "[1]", "7", "{broken"]) {
      port.deliver(`/config,${bad}`);
    }
    assert.equal(agent.config, undefined);
    assert.equal(agent.graphics_builder, undefined);
    const lines = port.logTexts();
    assert.equal(lines.filter((l) => l === "Ignoring a configuration that is not an object").length, 3);
    assert.ok(lines.some((l) => l.startsWith("'SyntaxError' ")));
  });

  test("without a terminal size no frames are built", async () => {
    const { connect } = await startAgent();
    const port = await connect();
    port.deliver(`/config,${JSON.stringify(INTERACTIVE)}`);
    port.deliver("/request_frame");
    assert.ok(port.logTexts().includes("Not sending big frames without TTY data"));
    assert.ok(port.logTexts().includes("Not sending small frames without TTY data"));
    assert.equal(port.payloads("/frame_text").length, 0);
  });

  test("a configuration that comes before the body waits for it", async () => {
    const state = { value: "loading" };
    const { page, connect } = await startAgent({ readyState: state });
    const port = await connect();
    const body = page.document.body;
    body.remove();
    port.deliver("/tty_size,80,40");
    port.deliver(`/config,${JSON.stringify(INTERACTIVE)}`);
    page.clock.advance(5);
    assert.equal(port.payloads("/frame_text").length, 0);
    page.document.documentElement.appendChild(body);
    page.clock.advance(1);
    assert.equal(port.payloads("/frame_text").length, 1);
    assert.equal(page.document.body.querySelectorAll("style").length, 1);
  });

  test("mutations log and bring a debounced small text frame", async () => {
    const { port, page } = await ttyAgent();
    port.clear();
    page.document.getElementById("p").appendChild(page.document.createTextNode("!"));
    await flushPromises();
    assert.ok(port.logTexts().some((t) => t.startsWith("!!MUTATION!! {}")));
    const [small] = port.payloads("/frame_text");
    assert.equal(small.meta.sub_height, 80);
    assert.equal(small.text.length, 3200);
  });
});

describe("frame requests", () => {
  test("the first request reports parsing complete once; later terminal sizes are ignored", async () => {
    const { port, agent } = await ttyAgent();
    port.clear();
    port.deliver("/request_frame");
    port.deliver("/request_frame");
    assert.equal(port.sent.filter((m) => m === "/status,parsing_complete").length, 1);
    // The page stands still: the second capture equals the first.
    assert.equal(port.payloads("/frame_pixels").length, 1);
    assert.equal(port.payloads("/tab_info").length, 1);
    // The page did not change size, so no big text frames.
    assert.equal(port.payloads("/frame_text").length, 0);
    port.deliver("/tty_size,100,50");
    assert.deepEqual(agent.dimensions.tty, { width: 80, height: 40 });
  });

  test("a page that grew brings big frames at the next request", async () => {
    const { port, page } = await ttyAgent();
    port.clear();
    Object.defineProperty(page.document.documentElement, "scrollHeight", { value: 5000, configurable: true });
    port.deliver("/request_frame");
    assert.equal(port.payloads("/frame_text").length, 1);
    assert.equal(port.payloads("/frame_text")[0].meta.sub_height, 500);
  });
});

describe("a still page costs nothing", () => {
  // A page whose paint can be changed between requests; 250 ms a request,
  // so the pacer's active second is 4 requests and its quiet spell 8.
  async function pacedAgent() {
    const colour = { value: [10, 20, 30] };
    const started = await ttyAgent({ paint: () => colour.value });
    started.port.clear();
    const captures = () => started.page.drawCalls.filter((c) => c.sx !== 1).length;
    const request = (n = 1) => {
      for (let i = 0; i < n; i++) started.port.deliver("/request_frame");
    };
    return { ...started, colour, captures, request };
  }

  test("an unchanged page sends no new small frames and is captured ever more rarely", async () => {
    const { port, request, captures } = await pacedAgent();
    request(4);
    assert.equal(port.payloads("/frame_pixels").length, 1);
    const before = captures();
    request(16);
    assert.equal(port.payloads("/frame_pixels").length, 1);
    // One capture in 8 requests while nothing gives a sign of change.
    assert.equal(captures() - before, 2);
    assert.equal(port.payloads("/tab_info").length, 3);
  });

  test("a page that changes sends a frame for every change", async () => {
    const { port, request, colour } = await pacedAgent();
    for (let i = 0; i < 12; i++) {
      colour.value = [i, 0, 0];
      request();
    }
    const frames = port.payloads("/frame_pixels");
    assert.equal(frames.length, 12);
    assert.deepEqual(frames[11].colours.slice(0, 3), [11, 0, 0]);
  });

  const signs = [
    ["a mutation", async ({ page }) => {
      page.document.getElementById("p").setAttribute("class", "moved");
      await flushPromises();
    }],
    ["a key", async ({ port }) => port.deliver(`/stdin,${JSON.stringify({ key: 256, char: "x", mod: 0 })}`)],
    ["a scroll", async ({ port }) => port.deliver("/scroll_status,0,2")],
    ["a running animation", async ({ page }) => {
      page.document.getAnimations = () => [{ playState: "running" }];
    }],
  ];
  for (const [name, give] of signs) {
    test(`${name} brings captures at every request again`, async () => {
      const paced = await pacedAgent();
      paced.request(12);
      const quiet = paced.captures();
      await give(paced);
      paced.request(3);
      assert.equal(paced.captures() - quiet, 3);
    });
  }

  test("after big frames the next small frame is sent even when it is unchanged", async () => {
    const { port, request } = await pacedAgent();
    request();
    port.deliver("/rebuild_text");
    port.clear();
    request();
    assert.equal(port.payloads("/frame_pixels").length, 1);
  });

  test("a new title is sent at the next request", async () => {
    const { port, page, request } = await pacedAgent();
    request(2);
    page.document.querySelector("title").textContent = "Other";
    await flushPromises();
    request();
    assert.deepEqual(port.payloads("/tab_info").map((i) => i.title), ["Fixture &amp; co", "Other"]);
  });
});

describe("scrolling", () => {
  // The threshold is 5 x 40 = 200 frame rows from the last big frame.
  const cases = [
    { y: 200, big: false },
    { y: 201, big: true },
    { y: 0, big: false },
  ];
  for (const c of cases) {
    test(`to frame row ${c.y}: big frames ${c.big}`, async () => {
      const { port, page, agent } = await ttyAgent();
      Object.defineProperty(page.document.documentElement, "scrollHeight", { value: 20000, configurable: true });
      port.deliver("/request_frame");
      port.clear();
      port.deliver(`/scroll_status,3,${c.y}`);
      assert.deepEqual([page.window.scrollX, page.window.scrollY], [27, c.y * 10]);
      assert.equal(port.payloads("/frame_text").length, c.big ? 1 : 0);
      assert.equal(agent.dimensions.frame.y_last_big_frame, c.big ? c.y : 0);
      if (c.big) {
        assert.ok(port.logTexts().includes(`Parsing big frames: previous-y: 0, y-scroll: ${c.y}, diff: ${-c.y}, max-scroll: 200 `));
      }
    });
  }

  test("a scroll without numbers changes nothing", async () => {
    const { port, agent } = await ttyAgent();
    port.deliver("/scroll_status,x,");
    assert.equal(agent.dimensions.frame.y_scroll, 0);
  });
});

describe("forwarded keys", () => {
  function recordKeys(target) {
    const seen = [];
    for (const type of ["keydown", "keyup", "keypress"]) {
      target.addEventListener(type, (e) => seen.push([type, e.key, e.keyCode, e.bubbles, e.cancelable]));
    }
    return seen;
  }

  test("Enter in an input is one keypress; elsewhere keydown and keyup", async () => {
    const { port, page } = await ttyAgent();
    const field = page.document.getElementById("field");
    const seenField = recordKeys(field);
    field.focus();
    port.deliver(`/stdin,${JSON.stringify({ key: 13, char: "\r", mod: 0 })}`);
    assert.deepEqual(seenField, [["keypress", "\r", 13, false, false]]);
    field.blur();
    const seenBody = recordKeys(page.document.body);
    port.deliver(`/stdin,${JSON.stringify({ key: 13, char: "\r", mod: 0 })}`);
    port.deliver(`/stdin,${JSON.stringify({ key: 256, char: "a", mod: 4 })}`);
    assert.deepEqual(seenBody, [
      ["keydown", "\r", 13, false, false],
      ["keyup", "\r", 13, false, false],
      ["keydown", "a", 256, false, false],
      ["keyup", "a", 256, false, false],
    ]);
  });

  const forms = [
    {
      name: "a form with a submit button is submitted through the button",
      html: "<form id='f'><input id='q' type='text'><input type='text'><button id='go'>Go</button></form>",
      submits: true,
      submitter: "go",
    },
    { name: "a form with one text field and no button is submitted", html: "<form id='f'><input id='q' type='search'></form>", submits: true, submitter: null },
    { name: "a form with two text fields and no button is not", html: "<form id='f'><input id='q'><input type='email'></form>", submits: false },
    { name: "a disabled default button submits nothing", html: "<form id='f'><input id='q'><button disabled>Go</button></form>", submits: false },
    { name: "Enter on a checkbox submits nothing", html: "<form id='f'><input id='q' type='checkbox'><button>Go</button></form>", submits: false },
  ];
  for (const c of forms) {
    test(`Enter: ${c.name}`, async () => {
      const { port, page } = await ttyAgent({ html: `<body>${c.html}</body>` });
      const submits = [];
      page.document.getElementById("f").addEventListener("submit", (event) => {
        submits.push(event.submitter ? event.submitter.id || "button" : null);
        event.preventDefault();
      });
      page.document.getElementById("q").focus();
      port.deliver(`/stdin,${JSON.stringify({ key: 13, char: "\r", mod: 0 })}`);
      assert.deepEqual(submits, c.submits ? [c.submitter] : []);
    });
  }

  test("F6 flips the experimental visibility and sends a small text frame each time", async () => {
    const { port, agent } = await ttyAgent();
    port.clear();
    const f6 = `/stdin,${JSON.stringify({ key: 284, char: "\u0000", mod: 0 })}`;
    port.deliver(f6);
    port.deliver(f6);
    const statuses = port.sent.filter((m) => m.startsWith("/status,"));
    assert.deepEqual(statuses, ["/status,info,Experimental text visibility: on", "/status,info,Experimental text visibility: off"]);
    assert.equal(port.payloads("/frame_text").length, 2);
    assert.equal(agent.config.vantle.use_experimental_text_visibility, false);
  });
});

describe("forwarded mouse", () => {
  test("press and release on a link: move, down, move, click, up at the character's own position", async () => {
    let link;
    const points = [];
    const { port, page } = await ttyAgent({
      topElementAt: (x, y) => {
        points.push([x, y]);
        return link;
      },
    });
    link = page.document.getElementById("link");
    const seen = [];
    for (const type of ["mousemove", "mousedown", "mouseup", "click"]) {
      link.addEventListener(type, (e) => seen.push([type, e.clientX, e.clientY, e.bubbles, e.cancelable]));
    }
    // Past the second pass of big frames.
    page.clock.advance(500);
    port.clear();
    port.deliver(`/stdin,${JSON.stringify({ button: 1, mouse_x: 7, mouse_y: 0, modifiers: 0 })}`);
    port.deliver(`/stdin,${JSON.stringify({ button: 1, mouse_x: 7, mouse_y: 0, modifiers: 0 })}`);
    port.deliver(`/stdin,${JSON.stringify({ button: 0, mouse_x: 7, mouse_y: 0, modifiers: 0 })}`);
    // The "i" of "link" sits at DOM (63, 2.5); half a cell more is its middle.
    const at = [67.5, 12.5];
    assert.deepEqual(seen, [
      ["mousemove", ...at, true, true],
      ["mousedown", ...at, true, true],
      ["mousemove", ...at, true, true],
      ["mousemove", ...at, true, true],
      ["click", ...at, true, true],
      ["mouseup", ...at, true, true],
    ]);
    assert.equal(page.document.activeElement, link);
    assert.equal(port.payloads("/frame_text").length, 0);
    page.clock.advance(500);
    assert.equal(port.payloads("/frame_text").length, 1);
    assert.equal(port.payloads("/frame_text")[0].meta.sub_height, 80);
  });

  test("a move without a press is only a move; an empty cell maps to the cell's corner", async () => {
    let body;
    const { port, page } = await ttyAgent({ topElementAt: () => body });
    body = page.document.body;
    const seen = [];
    for (const type of ["mousemove", "mousedown", "mouseup", "click"]) {
      body.addEventListener(type, (e) => seen.push([type, e.clientX, e.clientY]));
    }
    port.deliver(`/stdin,${JSON.stringify({ button: 0, mouse_x: 30, mouse_y: 10, modifiers: 0 })}`);
    port.deliver(`/stdin,${JSON.stringify({ button: 256, mouse_x: 30, mouse_y: 10, modifiers: 0 })}`);
    assert.deepEqual(seen, [["mousemove", 274.5, 210]]);
  });

  test("a mouse event without a position is logged and dispatches nothing", async () => {
    const { port, agent } = await ttyAgent();
    port.clear();
    port.deliver(`/stdin,${JSON.stringify({ button: 1, mouse_x: "left", modifiers: 0 })}`);
    assert.equal(agent._mousedown, false);
    assert.match(port.logTexts()[0], /^Ignoring mouse event without a position/);
  });

  test("a point where no element lies is logged as an error and the next message still works", async () => {
    const { port } = await ttyAgent({ topElementAt: () => null });
    port.clear();
    port.deliver(`/stdin,${JSON.stringify({ button: 1, mouse_x: 1, mouse_y: 1, modifiers: 0 })}`);
    const lines = port.logTexts();
    assert.equal(lines.length, 3);
    assert.match(lines[0], /^'Error' no element at/);
    assert.match(lines[1], /^@/);
    port.deliver("/bogus,1,2");
    assert.deepEqual(port.logLines().at(-1), ["Unknown command sent to tab", "/bogus,1,2"]);
  });
});

describe("input boxes and navigation", () => {
  test("text goes into an input's value, and replaces a textbox's content as text", async () => {
    const { port, page } = await ttyAgent();
    const [frame] = port.payloads("/frame_text");
    const idOf = (elementId) => page.document.getElementById(elementId).getAttribute("data-vantle-id");
    assert.ok(frame.input_boxes[idOf("field")]);
    port.deliver(`/input_box,${JSON.stringify({ id: idOf("field"), text: "a, b" })}`);
    assert.equal(page.document.getElementById("field").value, "a, b");
    assert.equal(page.document.activeElement.id, "field");
    port.deliver(`/input_box,${JSON.stringify({ id: idOf("rich"), text: "x <img src=y onerror=z>\nline two" })}`);
    const rich = page.document.getElementById("rich");
    assert.equal(rich.textContent, "x <img src=y onerror=z>line two");
    assert.equal(rich.querySelectorAll("img").length, 0);
    assert.equal(rich.querySelectorAll("br").length, 1);
    port.deliver(`/input_box,${JSON.stringify({ id: '"] , *', text: "nothing" })}`);
    assert.equal(page.document.getElementById("field").value, "a, b");
  });

  test("a /url argument with commas reaches the page whole", async () => {
    const { port, page } = await ttyAgent();
    port.deliver("/url,#a,b,c");
    assert.equal(page.window.location.hash, "#a,b,c");
  });

  test("/history_back goes one step back", async () => {
    const { port, page } = await ttyAgent();
    let backs = 0;
    page.window.history.back = () => backs++;
    port.deliver("/history_back");
    assert.equal(backs, 1);
  });

  test("/rebuild_text sends big frames in TTY mode only", async () => {
    const { port, agent } = await ttyAgent();
    port.clear();
    port.deliver("/rebuild_text");
    assert.equal(port.payloads("/frame_text").length, 1);
    agent._is_interactive_mode = false;
    port.deliver("/rebuild_text");
    assert.equal(port.payloads("/frame_text").length, 1);
  });

  test("/blank_page: a page of the HTTP service follows a link of its own to a blank page", async () => {
    for (const rawText of [false, true]) {
      const { port, page, agent } = await ttyAgent({ html: '<head><base target="_blank"></head><body><p>x</p></body>' });
      agent._is_raw_text_mode = rawText;
      const clicked = [];
      page.window.addEventListener("click", (event) => clicked.push([event.target.href, event.target.target]), true);
      port.deliver("/blank_page");
      assert.deepEqual(clicked, rawText ? [["about:blank", "_self"]] : [], String(rawText));
    }
  });

  test("/window_stop stops the page", async () => {
    const { port, page } = await ttyAgent();
    port.deliver("/window_stop");
    assert.equal(page.window.__stopped, true);
  });
});

describe("fixed and sticky elements", () => {
  const html = `<body><header id="h" style="position: fixed">top</header><nav id="n" style="position: sticky">n</nav><div id="d" style="position: relative">d</div><p id="p">Hello</p></body>`;

  // A page is scanned once it is known to be the terminal's and has been
  // parsed, whichever comes last; a page of the HTTP service (or one whose
  // configuration has not come yet) is not scanned at DOMContentLoaded.
  for (const { name, config, found } of [
    { name: "parsed, then configured for the terminal", config: ["after", INTERACTIVE], found: ["h", "n"] },
    { name: "configured for the terminal, then parsed", config: ["before", INTERACTIVE], found: ["h", "n"] },
    { name: "parsed, no configuration yet", config: undefined, found: [] },
    { name: "parsed, configured for the HTTP service", config: ["after", { http_server_mode_type: "raw_text_plain" }], found: [] },
  ]) {
    test(`${name}: ${found.length ? "found and left as the page made them" : "not scanned"}`, async () => {
      const state = { value: "loading" };
      const { page, connect } = await startAgent({ html, readyState: state });
      const port = await connect();
      const parsed = () => {
        state.value = "interactive";
        page.window.dispatchEvent(new page.window.Event("DOMContentLoaded"));
      };
      if (config && config[0] === "before") port.deliver(`/config,${JSON.stringify(config[1])}`);
      parsed();
      if (config && config[0] === "after") port.deliver(`/config,${JSON.stringify(config[1])}`);
      assert.deepEqual(frontElements(page.document).map((element) => element.id), found);
      for (const id of ["h", "n"]) assert.equal(page.document.getElementById(id).style.getPropertyValue("position"), id === "h" ? "fixed" : "sticky");
    });
  }

  // With them, a short scroll brings the view's text again (where they now
  // stand); without them the text the program holds is right as it is.
  for (const withBoxes of [true, false]) {
    test(`a short scroll ${withBoxes ? "sends" : "does not send"} a text frame of the view`, async () => {
      const { port, page } = await ttyAgent({ html: withBoxes ? html : "<body><p id='p'>Hello</p></body>", readyState: { value: "interactive" } });
      Object.defineProperty(page.document.documentElement, "scrollHeight", { value: 20000, configurable: true });
      port.clear();
      port.deliver("/scroll_status,0,40");
      const frames = port.payloads("/frame_text");
      assert.equal(frames.length, withBoxes ? 1 : 0);
      if (withBoxes) assert.deepEqual([frames[0].meta.sub_top, frames[0].meta.sub_height], [40, 80]);
    });
  }
});

describe("raw-text mode", () => {
  const raw = (type, extra = {}) => ({
    http_server_mode_type: type,
    "http-server-mode": true,
    "http-server": { render_delay: 10, header: "", footer: "" },
    start_time: 1000,
    ...extra,
  });

  test("waits for the load event, then sends the page as plain text", async () => {
    const state = { value: "interactive" };
    const { page, connect, agent } = await startAgent({ readyState: state });
    const port = await connect();
    port.deliver(`/config,${JSON.stringify(raw("raw_text_plain"))}`);
    page.clock.advance(50);
    assert.equal(port.payloads("/raw_text").length, 0);
    agent._onPageLoaded();
    page.clock.advance(1);
    page.clock.advance(10);
    const [reply] = port.payloads("/raw_text");
    assert.deepEqual(Object.keys(reply), ["body", "page_load_duration", "parsing_duration"]);
    const lines = reply.body.split("\n");
    assert.equal(lines[0], "");
    assert.equal(lines[1], "Hello link world".padEnd(80));
    assert.equal(lines[1].length, 80);
    assert.match(reply.body, /\n\nBuilt on .* in [\d.]+ms\.\n$/);
    assert.equal(typeof reply.parsing_duration, "number");
  });

  // The render delay waits for a page that is ready with its text shown.
  // The registration and the configuration often end after the page's load:
  // a page whose text was never hidden has been ready since its load (or
  // its grid fonts, if later), and waits only what is left. Times in ms of
  // the page's clock; the render delay is 10.
  const delayCases = [
    { name: "loaded before its configuration: from the load", load: 0, config: 4, due: 10 },
    { name: "configuration after the whole delay: at once", load: 0, config: 25, due: 25 },
    { name: "configuration before DOMContentLoaded: the text never hidden, from the load", config: 0, dcl: 2, load: 3, due: 13 },
    { name: "text hidden for the terminal first: the whole delay from the build", tty: 0, dcl: 1, load: 2, config: 5, due: 15 },
    { name: "grid fonts after the load: from the fonts", load: 0, config: 2, fonts: 6, due: 16 },
  ];
  for (const c of delayCases) {
    test(`render delay: ${c.name}`, async () => {
      const state = { value: "loading" };
      let fonts;
      if (c.fonts !== undefined) {
        const loads = [];
        let ready;
        fonts = {
          status: "loading",
          ready: new Promise((resolve) => (ready = resolve)),
          load: () => new Promise((resolve) => loads.push(resolve)),
          settle() {
            for (const resolve of loads) resolve([{}]);
            this.status = "loaded";
            ready();
          },
        };
      }
      const { page, connect } = await startAgent({ readyState: state, fonts });
      const port = await connect();
      let hiddenEver = false;
      const events = [
        [c.load, () => {
          state.value = "complete";
          page.window.dispatchEvent(new page.window.Event("load"));
        }],
        [c.config, () => port.deliver(`/config,${JSON.stringify(raw("raw_text_plain"))}`)],
      ];
      if (c.tty !== undefined) events.push([c.tty, () => port.deliver(`/config,${JSON.stringify(INTERACTIVE)}`)]);
      if (c.dcl !== undefined) {
        events.push([c.dcl, () => {
          state.value = "interactive";
          page.window.dispatchEvent(new page.window.Event("DOMContentLoaded"));
        }]);
      }
      if (c.fonts !== undefined) events.push([c.fonts, () => fonts.settle()]);
      events.sort((a, b) => a[0] - b[0]);
      const replies = () => port.payloads("/raw_text");
      for (let t = 0; t <= c.due; t++) {
        if (t > 0) page.clock.advance(1);
        for (const [at, action] of events) if (at === t) action();
        await flushPromises();
        page.clock.advance(0);
        hiddenEver ||= page.document.body.classList.contains("vantle-hide-text");
        if (t < c.due) assert.equal(replies().length, 0, `no reply at ${t} ms`);
      }
      assert.equal(replies().length, 1, `the reply at ${c.due} ms`);
      assert.match(replies()[0].body, /Hello link world/);
      assert.equal(hiddenEver, c.tty !== undefined, "the text hidden only for the terminal");
    });
  }

  test("the load's duration is the page's load, however late the agent hears of it", async () => {
    const state = { value: "loading" };
    const { page, connect } = await startAgent({ readyState: state, replyAfter: 25 });
    const epoch = 1_000_000;
    const realNow = Date.now;
    Date.now = () => epoch + page.clock.now;
    try {
      state.value = "complete";
      page.window.dispatchEvent(new page.window.Event("load"));
      // The agent's own listeners come with the registration's reply.
      const port = await connect(25);
      port.deliver(`/config,${JSON.stringify(raw("raw_text_plain", { start_time: epoch - 40 }))}`);
      page.clock.advance(10);
      const [reply] = port.payloads("/raw_text");
      assert.equal(reply.page_load_duration, 40);
    } finally {
      Date.now = realNow;
    }
  });

  test("a page that grows during the render delay is sent whole", async () => {
    let height = 800;
    const layout = (node) =>
      node.nodeType === 3 && node.data === "Grown late" ? { left: 0, top: 1502.5, width: 90, height: 15 } : layoutOfPage(node);
    const { page, connect } = await startAgent({ layout, readyState: { value: "complete" } });
    Object.defineProperty(page.document.documentElement, "scrollHeight", { get: () => height, configurable: true });
    const port = await connect();
    port.deliver(`/config,${JSON.stringify(raw("raw_text_plain"))}`);
    page.clock.advance(1);
    const late = page.document.createElement("p");
    late.textContent = "Grown late";
    page.document.body.appendChild(late);
    height = 1600;
    page.clock.advance(20);
    const [reply] = port.payloads("/raw_text");
    assert.ok(reply, "a reply was sent");
    assert.match(reply.body, /Grown late/);
  });

  test("the markup form sends the document after the render delay, without timings of its own", async () => {
    const { page, connect } = await startAgent({ readyState: { value: "complete" } });
    const port = await connect();
    port.deliver(`/config,${JSON.stringify(raw("raw_text_dom"))}`);
    page.clock.advance(9);
    assert.equal(port.payloads("/raw_text").length, 0);
    page.clock.advance(1);
    const [reply] = port.payloads("/raw_text");
    assert.ok(reply.body.startsWith("<html><head><title>Fixture &amp; co</title>"));
    assert.ok(reply.body.endsWith("</html>"));
    assert.equal("parsing_duration" in reply, false);
    assert.equal(typeof reply.page_load_duration, "number");
  });

  // Switching the text's font makes the browser lay the whole page out
  // again: the plain form places its text from the layout it measured, with
  // the text still shown; a form that draws the page without its text (the
  // HTML form's picture) or compares two captures (the visibility test)
  // still switches, and captures each state as it should.
  const forms = [
    { name: "plain text", type: "raw_text_plain", visibility: false, placedShown: true, draws: [] },
    { name: "HTML", type: "raw_text_html", visibility: false, placedShown: false, draws: [false] },
    { name: "plain text with the visibility test", type: "raw_text_plain", visibility: true, placedShown: false, draws: [true, false] },
  ];
  for (const form of forms) {
    test(`${form.name}: text ${form.placedShown ? "placed as shown" : "hidden before it is placed"}`, async () => {
      // Text that shows turns its cells dark: the visibility test keeps it.
      const paint = (x, y, shown) => (shown ? [0, 0, 0] : [255, 255, 255]);
      const { page, connect } = await startAgent({ readyState: { value: "complete" }, paint });
      const shownWhenPlaced = [];
      const rects = page.window.Range.prototype.getClientRects;
      page.window.Range.prototype.getClientRects = function getClientRects() {
        shownWhenPlaced.push(!page.document.body.classList.contains("vantle-hide-text"));
        return rects.call(this);
      };
      const port = await connect();
      port.deliver(`/config,${JSON.stringify(raw(form.type, { vantle: { use_experimental_text_visibility: form.visibility } }))}`);
      page.clock.advance(20);
      const [reply] = port.payloads("/raw_text");
      assert.match(reply.body, /Hello/);
      assert.ok(shownWhenPlaced.length > 0);
      assert.deepEqual([...new Set(shownWhenPlaced)], [form.placedShown]);
      assert.deepEqual(page.drawCalls.map((c) => c.shown), form.draws);
    });
  }

  test("the HTML form links characters back through the service", async () => {
    const { page, connect } = await startAgent({ readyState: { value: "complete" } });
    const port = await connect();
    port.deliver(`/config,${JSON.stringify(raw("raw_text_html"))}`);
    page.clock.advance(20);
    const [reply] = port.payloads("/raw_text");
    assert.ok(reply.body.includes('<pre>Hello <a href="/http://site.test/next">link</a> world'), reply.body.slice(0, 2000));
    assert.ok(reply.body.endsWith("</span></pre></body></html>"));
  });
});
