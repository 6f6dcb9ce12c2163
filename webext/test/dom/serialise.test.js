import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  textFrameContent,
  serialiseRows,
  escapeHTML,
  escapeAttribute,
  elementLinkAddress,
  formatBuiltDate,
  parseColour,
  inputBoxEntry,
  toWellFormed,
} from "../../src/dom/serialise_mixin.js";
import SerialiseMixin from "../../src/dom/serialise_mixin.js";
import CommonMixin from "../../src/dom/common_mixin.js";
import PageDimensions from "../../src/dom/dimensions.js";
import GraphicsBuilder from "../../src/dom/graphics_builder.js";
import TextBuilder from "../../src/dom/text_builder.js";
import TTYGrid from "../../src/dom/tty_grid.js";
import { mixins } from "../../src/utils/index.js";
import { makePage, FakePort } from "./page_fixture.js";

// A grid `width` columns wide holding `cells`, by row x width + column
// ({ rune, cells, parent_element, fg_colour }), and right of its edge
// `overflow`, by row and then column.
function gridOf(width, cells, overflow = []) {
  // Each cell's colour comes back as the sample taken half a cell into it.
  const sampled = (x, y) => {
    const cell = cells[Math.floor(y / 20) * width + Math.floor(x / 9)];
    return cell && cell.fg_colour ? cell.fg_colour : [undefined, undefined, undefined];
  };
  const graphics = { getUnscaledFGPixelAt: sampled, getUnscaledBGPixelAt: () => [0, 0, 0] };
  const grid = new TTYGrid({ frame: { width }, char: { width: 9, height: 20 } }, graphics, {});
  grid.keep_overflow = true;
  const add = (cell, x, y) => cell && grid.add(cell.rune, cell.cells || 1, x, y, x * 9, y * 20, cell.parent_element);
  cells.forEach((cell, index) => add(cell, index % width, Math.floor(index / width)));
  overflow.forEach((row, y) => row.forEach((cell, x) => add(cell, x, y)));
  return grid;
}

// A grid from rows of text: "." is no cell, "_" a cell with an empty rune;
// `links` maps a row to the address of each of its columns ("" for none).
function grid(lines, links = {}, overflow = []) {
  const width = Math.max(...lines.map((l) => l.length));
  const cells = [];
  lines.forEach((line, y) => {
    [...line].forEach((ch, x) => {
      if (ch === ".") return;
      const href = links[y] ? links[y][x] || "" : "";
      cells[y * width + x] = {
        rune: ch === "_" ? "" : ch,
        parent_element: href ? { nodeName: "A", href, getAttribute: () => href } : { nodeName: "P" },
        fg_colour: [y, x, 7],
      };
    });
  });
  return { cells: gridOf(width, cells, overflow), width, rows: lines.length };
}

describe("text frame content", () => {
  test("an 80 x 40 view gives 3200 strings and 9600 colour components", () => {
    const { cells } = grid(["Hi"]);
    const { text, colours } = textFrameContent(cells, { left: 0, top: 0, width: 80, height: 80 });
    assert.equal(text.length, 3200);
    assert.equal(colours.length, 9600);
    assert.deepEqual(text.slice(0, 3), ["H", "i", ""]);
    assert.deepEqual(colours.slice(0, 9), [0, 0, 7, 0, 1, 7, 0, 0, 0]);
  });

  test("the sub-frame picks its window out of the page grid", () => {
    const { cells, width } = grid(["abcd", "efgh", "ijkl"]);
    const { text } = textFrameContent(cells, { left: 1, top: 2, width: 2, height: 4 });
    assert.deepEqual(text, ["f", "g", "j", "k"]);
  });

  test("columns beyond the page grid are empty, not the next row's start", () => {
    const { cells, width } = grid(["ab", "cd"]);
    const { text } = textFrameContent(cells, { left: 1, top: 0, width: 3, height: 2 });
    assert.deepEqual(text, ["b", "", ""]);
  });

  test("a character outside the Basic Multilingual Plane goes whole into its first cell", () => {
    const row = ["a", "\ud83d", "\ude00", "\ud83d", "b", "\ude00", "\ud83d"];
    const cells = gridOf(7, row.map((rune) => ({ rune, fg_colour: [1, 2, 3] })));
    const { text, colours } = textFrameContent(cells, { left: 0, top: 0, width: 7, height: 2 });
    assert.deepEqual(text, ["a", "\u{1F600}", "", "\ufffd", "b", "\ufffd", "\ufffd"]);
    assert.equal(colours.length, 21);
    // Every string is whole text: JSON.stringify writes no \u escapes.
    assert.doesNotMatch(JSON.stringify(text), /\\u[dD][89a-fA-F]/);
  });

  test("a pair whose low half carries marks is joined with them; a lone half keeps its marks", () => {
    const row = ["\ud83d", "\ude00\ufe0f", "\ude00\u0301", "x"];
    const cells = gridOf(4, row.map((rune) => ({ rune, fg_colour: [1, 2, 3] })));
    const { text } = textFrameContent(cells, { left: 0, top: 0, width: 4, height: 2 });
    assert.deepEqual(text, ["\u{1F600}\ufe0f", "", "\ufffd\u0301", "x"]);
  });

  test("a pair is not joined across the end of a row", () => {
    const cells = gridOf(1, [{ rune: "\ud83d" }, { rune: "\ude00" }]);
    const { text } = textFrameContent(cells, { left: 0, top: 0, width: 1, height: 4 });
    assert.deepEqual(text, ["\ufffd", "\ufffd"]);
  });

  test("a colour that could not be sampled goes out as null", () => {
    const cells = gridOf(1, [{ rune: "x", fg_colour: [undefined, undefined, undefined] }]);
    const { colours } = textFrameContent(cells, { left: 0, top: 0, width: 1, height: 2 });
    assert.equal(JSON.stringify(colours), "[null,null,null]");
  });
});

describe("plain text rows", () => {
  test("a page without text is rows of spaces", () => {
    const out = serialiseRows({ grid: gridOf(5, []), columns: 5, rows: 2, html: false });
    assert.equal(out, "     \n     \n");
  });

  test("text in the fourth to sixth cells keeps the spaces around it", () => {
    const { cells } = grid(["...abc...."]);
    const out = serialiseRows({ grid: cells, columns: 10, rows: 1, html: false });
    assert.equal(out, "   abc    \n");
  });

  test("a cell with an empty rune reads as a space so rows keep their width", () => {
    const { cells } = grid(["Hello_link"]);
    assert.equal(serialiseRows({ grid: cells, columns: 10, rows: 1, html: false }), "Hello link\n");
  });

  test("a wide character stands for the empty cell after it", () => {
    const cells = gridOf(7, [{ rune: "a" }, { rune: "\u666f", cells: 2 }, undefined, { rune: "b" }, { rune: "\u90ce", cells: 2 }, { rune: "x" }]);
    const out = serialiseRows({ grid: cells, columns: 7, rows: 1, html: false });
    // The second wide character's next cell holds text of its own (it was
    // drawn over): that stays.
    assert.equal(out, "a\u666fb\u90cex \n");
  });

  test("a less-than sign stands unchanged", () => {
    const { cells } = grid(["a<b&"]);
    assert.equal(serialiseRows({ grid: cells, columns: 4, rows: 1, html: false }), "a<b&\n");
  });

  test("a half of a surrogate pair whose partner is gone becomes a replacement character", () => {
    const cells = gridOf(4, [{ rune: "\ud83d" }, { rune: "x" }, { rune: "\ud83d" }, { rune: "\ude00" }]);
    assert.equal(serialiseRows({ grid: cells, columns: 4, rows: 1, html: false }), "\ufffdx\u{1F600}\n");
    assert.equal(toWellFormed("\ude00a"), "\ufffda");
  });
});

describe("rows that run past the page's right edge", () => {
  // A two-column grid whose first row has characters at columns 3 and 5.
  const overflow = [[, , , { rune: "x", parent_element: { nodeName: "P" } }, undefined, { rune: "y", parent_element: { nodeName: "P" } }]];
  const { cells, width } = grid(["ab", "cd"], {}, overflow);
  test("plain text keeps them, gaps as spaces, and the next row starts on its own line", () => {
    assert.equal(serialiseRows({ grid: cells, columns: 2, rows: 2, html: false }), "ab x y\ncd\n");
  });
  test("HTML writes them escaped after closing the row's link", () => {
    const lessThan = [[, , { rune: "<", parent_element: { nodeName: "P" } }]];
    const linked = grid(["ab", "cd"], { 0: ["http://l/", "http://l/"] }, lessThan);
    const out = serialiseRows({ grid: linked.cells, columns: 2, rows: 2, html: true });
    assert.equal(out.split("\n")[0], '<a href="/http://l/">a</a><a href="/http://l/">b</a>&lt;');
  });
  test("a dump's links keep the page's own address: no service to lead back into", () => {
    const linked = grid(["ab"], { 0: ["http://l/?a=1&b", "http://l/?a=1&b"] });
    const out = serialiseRows({ grid: linked.cells, columns: 2, rows: 1, html: true, linkPrefix: "" });
    assert.equal(out, '<a href="http://l/?a=1&amp;b">a</a><a href="http://l/?a=1&amp;b">b\n</a>');
  });
});

describe("HTML rows", () => {
  const cases = [
    {
      name: "two adjacent links stay two links",
      lines: ["abcd."],
      links: { 0: ["/a", "/a", "/b", "/b"] },
      out: '<a href="//a">ab</a><a href="//b">cd</a> \n',
    },
    {
      name: "a space between two words of a link stays inside it; an empty cell closes it",
      lines: ["a b.c"],
      links: { 0: ["/l", "/l", "/l", "", "/l"] },
      out: '<a href="//l">a b</a> <a href="//l">c\n</a>',
    },
    {
      name: "a link to the row's end is reopened before the last character and runs on across the line break",
      lines: ["xabc", "de.."],
      links: { 0: ["", "/l", "/l", "/l"], 1: ["/l", "/l"] },
      out: 'x<a href="//l">ab</a><a href="//l">c\nde</a>  \n',
    },
    {
      name: "text in no link after a link closes it",
      lines: ["ab"],
      links: { 0: ["/l", ""] },
      out: '<a href="//l">a</a>b\n',
    },
    {
      name: "page text is escaped",
      lines: ["<&>"],
      links: {},
      out: "&lt;&amp;&gt;\n",
    },
    {
      name: "a link address is escaped as an attribute",
      lines: ["q."],
      links: { 0: ['/?a="1"&b=<2>'] },
      out: '<a href="//?a=&quot;1&quot;&amp;b=<2>">q</a> \n',
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const { cells, width, rows } = grid(c.lines, c.links);
      assert.equal(serialiseRows({ grid: cells, columns: width, rows, html: true }), c.out);
    });
  }
});

describe("escaping and link addresses", () => {
  test("text and attribute forms", () => {
    assert.equal(escapeHTML('<a href="x">&</a>'), '&lt;a href="x"&gt;&amp;&lt;/a&gt;');
    assert.equal(escapeAttribute('a"b&c<'), "a&quot;b&amp;c<");
  });

  test("only a link element with an address directly holding the text gives one", () => {
    const page = makePage("<body><a id='l' href='/next?x=1'>n <b id='b'>b</b></a><a id='e' href=''>e</a><a id='n'>n</a><p id='p'>p</p></body>");
    const address = (id) => elementLinkAddress(page.document.getElementById(id));
    assert.equal(address("l"), "http://site.test/next?x=1");
    assert.equal(address("b"), "");
    assert.equal(address("e"), "");
    assert.equal(address("n"), "");
    assert.equal(address("p"), "");
  });
});

describe("the metadata date", () => {
  // A date whose local fields and zone offset are given outright.
  function localDate({ day, month, year, hours, minutes, seconds, offsetMinutes }) {
    return {
      getDate: () => day,
      getMonth: () => month - 1,
      getFullYear: () => year,
      getHours: () => hours,
      getMinutes: () => minutes,
      getSeconds: () => seconds,
      getTimezoneOffset: () => -offsetMinutes,
    };
  }
  const cases = [
    [{ day: 19, month: 12, year: 2026, hours: 4, minutes: 5, seconds: 9, offsetMinutes: 60 }, "Europe/Paris", "19/12/2026@4:5:9 UTC+1 (Europe/Paris)"],
    [{ day: 1, month: 1, year: 2027, hours: 0, minutes: 0, seconds: 0, offsetMinutes: 0 }, "UTC", "1/1/2027@0:0:0 UTC-0 (UTC)"],
    [{ day: 3, month: 6, year: 2026, hours: 23, minutes: 59, seconds: 59, offsetMinutes: -300 }, "America/Lima", "3/6/2026@23:59:59 UTC-5 (America/Lima)"],
    [{ day: 3, month: 6, year: 2026, hours: 12, minutes: 30, seconds: 1, offsetMinutes: 330 }, "Asia/Kolkata", "3/6/2026@12:30:1 UTC+5.5 (Asia/Kolkata)"],
  ];
  for (const [fields, zone, expected] of cases) {
    test(expected, () => assert.equal(formatBuiltDate(localDate(fields), zone), expected));
  }
});

describe("input box entries", () => {
  test("position inside the padding, size in columns and frame rows", () => {
    const entry = inputBoxEntry({
      id: "i",
      box: { left: 90, top: 200, width: 180, height: 40 },
      paddingLeft: 9,
      paddingTop: 10,
      tagName: "INPUT",
      role: null,
      type: "text",
      colour: [0, 0, 0],
    });
    assert.deepEqual(entry, { id: "i", x: 11, y: 21, width: 20, height: 4, tag_name: "INPUT", type: "text", colour: [0, 0, 0] });
    assert.deepEqual(Object.keys(entry), ["id", "x", "y", "width", "height", "tag_name", "type", "colour"]);
  });

  const colours = [
    ["rgb(12, 34, 56)", [12, 34, 56]],
    ["rgba(0, 0, 0, 0)", [0, 0, 0]],
    ["rgba(1, 2, 3, 0.5)", [1, 2, 3]],
  ];
  for (const [css, expected] of colours) {
    test(`colour ${css}`, () => assert.deepEqual(parseColour(css), expected));
  }

  test("every box of the page is reported with a lasting id; hidden, undisplayed and empty ones are not", () => {
    const html = `<body>
      <input id="text" type="text">
      <textarea id="area"></textarea>
      <div id="rich" role="textbox" style="color: rgb(200, 10, 20)">x</div>
      <input id="hidden" type="hidden">
      <input id="none" style="display: none">
      <input id="invisible" style="visibility: hidden">
      <input id="aria" aria-hidden="true">
      <input id="zero">
      <input id="far" type="search">
    </body>`;
    const rects = {
      text: { left: 9, top: 20, width: 90, height: 20 },
      area: { left: 0, top: 60, width: 180, height: 60 },
      rich: { left: 0, top: 140, width: 90, height: 20 },
      hidden: { left: 0, top: 0, width: 90, height: 20 },
      none: { left: 0, top: 0, width: 90, height: 20 },
      invisible: { left: 0, top: 0, width: 90, height: 20 },
      aria: { left: 0, top: 0, width: 90, height: 20 },
      zero: { left: 0, top: 0, width: 0, height: 20 },
      far: { left: 0, top: 90000, width: 90, height: 20 },
    };
    const page = makePage(html, { layout: (n) => (n.nodeType === 1 ? rects[n.id] : undefined) });
    page.window.scrollY = 100;
    const dimensions = new PageDimensions(page.window);
    const port = new FakePort("2");
    const graphics = new GraphicsBuilder(port, dimensions, {});
    const builder = new TextBuilder(port, dimensions, graphics, {});
    const boxes = builder._getAllInputBoxes();
    const byElement = Object.fromEntries(Object.values(boxes).map((b) => [page.document.querySelector(`[data-vantle-id="${b.id}"]`).id, b]));
    assert.deepEqual(Object.keys(byElement).sort(), ["area", "far", "rich", "text"]);
    assert.equal(byElement.text.y, 12);
    assert.equal(byElement.text.type, "text");
    assert.equal(byElement.area.type, null);
    assert.equal(byElement.area.tag_name, "TEXTAREA");
    assert.equal(byElement.rich.type, "textbox");
    assert.equal(byElement.rich.tag_name, "DIV");
    assert.deepEqual(byElement.rich.colour, [200, 10, 20]);
    for (const element of page.document.querySelectorAll("input, textarea, [role=textbox]")) {
      assert.match(element.getAttribute("data-vantle-id"), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    }
    const again = builder._getAllInputBoxes();
    assert.deepEqual(Object.keys(again).sort(), Object.keys(boxes).sort());
  });

  test("a cloned field and one whose id the page wrote get ids of their own", () => {
    const page = makePage("<body><form id='f'><input id='a'></form><input id='forged' data-vantle-id='\"] *'></body>", {
      layout: (n) => (n.nodeType === 1 && n.tagName === "INPUT" ? { left: 0, top: 0, width: 90, height: 20 } : undefined),
    });
    const dimensions = new PageDimensions(page.window);
    const builder = new TextBuilder(new FakePort("2"), dimensions, new GraphicsBuilder(new FakePort("2"), dimensions, {}), {});
    builder._getAllInputBoxes();
    const original = page.document.getElementById("a").getAttribute("data-vantle-id");
    const copy = page.document.getElementById("f").cloneNode(true);
    copy.firstChild.id = "b";
    page.document.body.appendChild(copy);
    const boxes = builder._getAllInputBoxes();
    const idOf = (id) => page.document.getElementById(id).getAttribute("data-vantle-id");
    assert.equal(idOf("a"), original);
    assert.notEqual(idOf("b"), original);
    assert.notEqual(idOf("forged"), '"] *');
    assert.equal(Object.keys(boxes).length, 3);
  });
});

// The wrapping steps on their own, over a fixed grid.
class Wrapper extends mixins(CommonMixin, SerialiseMixin) {
  constructor({ config = {}, truncated = false, title = "T", icon } = {}) {
    super();
    const page = makePage(`<head><title>${title}</title>${icon ? `<link rel="icon" href="${icon}">` : ""}</head><body></body>`);
    this.window = page.window;
    this.document = page.document;
    this.config = config;
    this.dimensions = { is_page_truncated: truncated, dom: { sub: { left: 0, top: 0, width: 1280, height: 900 } } };
    this.graphics_builder = { _getScaledDataURI: () => "data:image/jpeg;base64,AAAA" };
    this._parse_start_time = performance.now();
  }
}

const METADATA = /Built on \d{1,2}\/\d{1,2}\/\d{4}@\d{1,2}:\d{1,2}:\d{1,2} UTC[+-][\d.]+ \(.*\) in [\d.e-]+ms\./;

describe("wrapping the rows", () => {
  test("plain text with empty header and footer: a line break, the rows, two breaks, the metadata line, one break", () => {
    const out = new Wrapper()._wrap("ab\n", false);
    assert.ok(out.startsWith("\nab\n\n\nBuilt on "), JSON.stringify(out));
    assert.ok(out.endsWith("ms.\n"), JSON.stringify(out));
    const lines = out.split("\n");
    assert.match(lines[4], METADATA);
    assert.equal(lines.length, 6);
  });

  test("the truncation line follows the metadata line, before the footer", () => {
    const out = new Wrapper({ truncated: true, config: { "http-server": { header: "HEAD", footer: "FOOT" } } })._wrap("x\n", false);
    const lines = out.split("\n");
    assert.equal(lines[0], "HEAD");
    assert.match(lines[lines.length - 3], METADATA);
    assert.equal(lines[lines.length - 2], "Vantle parser: the page was too large, some text may have been truncated.");
    assert.equal(lines[lines.length - 1], "FOOT");
  });

  test("HTML: the head, the header, the rows in a pre, the footer span and the closing tags", () => {
    const wrapper = new Wrapper({ title: "A &amp; B", icon: "/favicon.ico", config: { "http-server": { header: "<h1>H</h1>", footer: "<i>F</i>" } } });
    const out = wrapper._wrap("row\n", true);
    assert.ok(out.startsWith("<html><head><link rel=\"shortcut icon\" type = \"image/x-icon\" href=\"http://site.test/favicon.ico\"><title>A &amp; B</title><style>"));
    assert.ok(out.includes("</style></head><body><h1>H</h1><pre>row\n<span class=\"vantle-footer\">\n\nBuilt on "));
    assert.ok(out.endsWith("\n<i>F</i></span></pre></body></html>"));
    assert.ok(out.includes("url(data:image/jpeg;base64,AAAA)"));
    assert.ok(out.includes("background-size: 1280px 900px;"));
    assert.ok(out.includes("width: 1280px;") && out.includes("height: 900px;"));
    assert.ok(out.includes("image-rendering: pixelated;") && out.includes("image-rendering: crisp-edges;"));
    assert.ok(out.includes("line-height: 20px !important;"));
    assert.ok(out.includes(".vantle-footer { opacity: 0.7; }"));
  });

  test("HTML without a page icon has no icon link", () => {
    const out = new Wrapper()._wrap("", true);
    assert.ok(out.startsWith("<html><head><title>T</title>"));
  });
});
