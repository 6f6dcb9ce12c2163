// Writing the text grid out, for the text builder:
//  - text frames for the terminal: one string and three colour components
//    per cell of the sub-frame, plus every input box of the page;
//  - the HTTP service's page text: the whole page as plain text rows, or as
//    a small HTML document that lays the same rows, with the page's links,
//    over a pixelated picture of the page; or the page's own markup.
// The pure functions at the top work on a grid (tty_grid.js) and plain
// data, so they can be checked without a browser.
import { snap, uuidv4 } from "../utils/index.js";
import { configNumber, configValue, notePhase, phasesWithNavigation } from "./common_mixin.js";
import { CHAR_WIDTH, CHAR_HEIGHT } from "./dimensions.js";

const INPUT_BOX_SELECTOR = 'input, textarea, [role="textbox"]';
const UUID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const TRUNCATION_NOTICE = "Vantle parser: the page was too large, some text may have been truncated.";

// The `text` and `colours` of a text frame for the sub-frame `frameSub`
// (columns, frame rows) of `grid`. Columns outside the grid are empty.
export function textFrameContent(grid, frameSub) {
  const text = [];
  const colours = [];
  const top = frameSub.top / 2;
  const bottom = top + frameSub.height / 2;
  const left = frameSub.left;
  const right = left + frameSub.width;
  const slots = new Int32Array(Math.max(0, right - left));
  for (let y = top; y < bottom; y++) {
    const rowStart = text.length;
    grid.rowSlots(y, left, right, slots);
    for (let k = 0; k < slots.length; k++) {
      const slot = slots[k];
      if (slot >= 0) {
        colours.push(grid.fgComponent(slot, 0), grid.fgComponent(slot, 1), grid.fgComponent(slot, 2));
        text.push(grid.runes[slot]);
      } else {
        colours.push(0, 0, 0);
        text.push("");
      }
    }
    joinSurrogatePairs(text, rowStart, text.length);
  }
  return { text, colours };
}

const HIGH_SURROGATE = /^[\uD800-\uDBFF]$/;
// A low half may carry the zero-width marks that followed its character.
const LOW_SURROGATE = /^[\uDC00-\uDFFF]/;

// A character outside the Basic Multilingual Plane fills two cells with one
// UTF-16 half each. Half a character is not text: as a JSON string it is an
// escape that strict decoders (the program's among them) refuse, and one
// refused frame ends the program. So a pair side by side goes whole into
// its first cell, leaving the second empty (the two terminal columns a wide
// character takes), and a half without its partner becomes U+FFFD.
export function joinSurrogatePairs(text, start, end) {
  for (let i = start; i < end; i++) {
    const rune = text[i];
    if (HIGH_SURROGATE.test(rune) && i + 1 < end && LOW_SURROGATE.test(text[i + 1])) {
      text[i] = rune + text[i + 1];
      text[i + 1] = "";
      i += 1;
    } else if (HIGH_SURROGATE.test(rune) || LOW_SURROGATE.test(rune)) {
      text[i] = "\uFFFD" + rune.slice(1);
    }
  }
}

// "rgb(12, 34, 56)" -> [12, 34, 56]: every character but digits and commas
// dropped, split at the commas.
export function parseColour(cssColour) {
  const parts = String(cssColour).replace(/[^\d,]/g, "").split(",");
  return [0, 1, 2].map((i) => parseInt(parts[i], 10));
}

// The entry of one input box; `box` is its bounding rect in absolute DOM px.
export function inputBoxEntry({ id, box, paddingLeft, paddingTop, tagName, role, type, colour }) {
  return {
    id,
    x: snap((box.left + paddingLeft) / CHAR_WIDTH),
    y: snap((box.top + paddingTop) * (2 / CHAR_HEIGHT)),
    width: snap(box.width / CHAR_WIDTH),
    height: snap(box.height * (2 / CHAR_HEIGHT)),
    tag_name: tagName,
    type: role === "textbox" ? "textbox" : type,
    colour,
  };
}

export function escapeHTML(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export function escapeAttribute(text) {
  return String(text).replace(/&/g, "&amp;").replace(/"/g, "&quot;");
}

// The absolute address of the link that is `element`, the element that
// directly holds a cell's text, or "". Text in an element nested inside a
// link has none.
export function elementLinkAddress(element) {
  if (!element || String(element.nodeName).toUpperCase() !== "A") {
    return "";
  }
  const attribute = typeof element.getAttribute === "function" ? element.getAttribute("href") : element.href;
  if (!attribute || typeof element.href !== "string") {
    return "";
  }
  return element.href;
}

// Lays the grid out as `rows` lines of `columns` cells (a wide character
// counting for its two), each line followed by a line break, from `grid`.
// A row with cells right of the grid in its `overflow` runs on to its last
// one: a preformatted line wider than the page keeps its end rather than
// lose it or break into the next line.
// Plain text writes a space where there is no character. HTML escapes every
// character and opens and closes links around them:
//  - an empty cell closes an open link;
//  - a link opens at the first cell that has an address;
//  - an open link is closed at a change of address, at a cell without one,
//    and before the last cell of a row (then reopened at once when that cell
//    has an address, so a link that runs on goes on across the line break);
//  - a link still open at the end is closed after the last row.
// A link's address follows `linkPrefix`: "/" leads it back into the HTTP
// service; a dump, read from a file, keeps the page's own address ("").
export function serialiseRows({ grid, columns, rows, html, linkPrefix = "/" }) {
  const runes = grid.runes;
  const widths = grid.widths;
  const overflow = grid.overflow;
  const slots = new Int32Array(Math.max(0, columns));
  // Pieces joined once at the end: a page is tens of thousands of cells,
  // and a string grown a character at a time is as many string pieces for
  // the collector to carry.
  const out = [];
  if (!html) {
    for (let row = 0; row < rows; row++) {
      grid.rowSlots(row, 0, columns, slots);
      let wideBefore = false;
      let spaces = 0;
      for (let column = 0; column < columns; column++) {
        const slot = slots[column];
        if (slot < 0) {
          // A wide character already stands for the empty cell after it: a
          // space there would push the rest of the row one column right.
          if (wideBefore) wideBefore = false;
          else spaces += 1;
          continue;
        }
        wideBefore = widths[slot] === 2;
        if (spaces > 0) {
          out.push(spaceRun(spaces));
          spaces = 0;
        }
        // A cell without a character (a line box wider than its text) reads
        // as a space, or the row would come out short.
        const rune = runes[slot];
        out.push(rune !== "" ? rune : " ");
      }
      if (spaces > 0) out.push(spaceRun(spaces));
      out.push(`${overflowText(runes, overflow[row], columns, false)}\n`);
    }
    return toWellFormed(out.join(""));
  }
  // The address of a cell depends on its parent element alone, and the
  // cells of one text node come one after another: asked once per node.
  let lastElement = NO_ELEMENT;
  let lastAddress = "";
  const addressOf = (slot) => {
    const element = grid.parentOf(slot);
    if (element !== lastElement) {
      lastElement = element;
      lastAddress = elementLinkAddress(element);
    }
    return lastAddress;
  };
  let previousAddress = "";
  let linkOpen = false;
  const open = (address) => {
    out.push(`<a href="${linkPrefix}${escapeAttribute(address)}">`);
    linkOpen = true;
  };
  const close = () => {
    out.push("</a>");
    linkOpen = false;
  };
  for (let row = 0; row < rows; row++) {
    grid.rowSlots(row, 0, columns, slots);
    let wideBefore = false;
    for (let column = 0; column < columns; column++) {
      const slot = slots[column];
      const coveredByWide = wideBefore && slot < 0;
      wideBefore = slot >= 0 && widths[slot] === 2;
      if (coveredByWide) {
        continue;
      }
      if (slot < 0) {
        if (linkOpen) {
          close();
          previousAddress = "";
        }
        out.push(" ");
        continue;
      }
      const rune = runes[slot];
      const character = rune !== "" ? rune : " ";
      const address = addressOf(slot);
      const changed = address !== previousAddress;
      const lastOfRow = column === columns - 1;
      if (!linkOpen && address) {
        open(address);
      } else if (linkOpen && (changed || !address || lastOfRow)) {
        close();
        if (address) {
          open(address);
        }
      }
      out.push(escapeCharacter(character));
      previousAddress = address;
    }
    const beyond = overflowText(runes, overflow[row], columns, true, () => {
      if (linkOpen) close();
      previousAddress = "";
    });
    out.push(`${beyond}\n`);
  }
  // A link still open after the last row would take the footer in with it.
  if (linkOpen) {
    close();
  }
  return toWellFormed(out.join(""));
}

// Never a cell's parent element: the link cache starts empty.
const NO_ELEMENT = Object.freeze({});

const SPACES = " ".repeat(256);

function spaceRun(count) {
  return count <= SPACES.length ? SPACES.slice(0, count) : " ".repeat(count);
}

// escapeHTML for one cell's character: most are one code unit that needs
// no escape.
function escapeCharacter(character) {
  if (typeof character === "string" && character.length === 1) {
    if (character === "&") return "&amp;";
    if (character === "<") return "&lt;";
    if (character === ">") return "&gt;";
    return character;
  }
  return escapeHTML(character);
}

// The characters of one row right of the grid, spaces between them. In
// HTML they go out as plain text after any open link is closed.
//   row  column -> slot of its cell in `runes`
function overflowText(runes, row, columns, html, closeLink) {
  if (!row || row.length <= columns) {
    return "";
  }
  let out = "";
  for (let column = columns; column < row.length; column++) {
    const slot = row[column];
    out += slot !== undefined && runes[slot] !== "" ? runes[slot] : " ";
  }
  if (!html) {
    return out;
  }
  closeLink();
  return escapeHTML(out);
}

// A character outside the Basic Multilingual Plane fills two cells, one
// half each; a half whose partner was covered by other text is not valid
// text. Replace such halves rather than send broken UTF-16.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

export function toWellFormed(text) {
  // The browser's own (Firefox 119 on) is a single pass without a copy for
  // text that is well formed already, which a page's text nearly always is.
  if (typeof text.isWellFormed === "function") return text.isWellFormed() ? text : text.toWellFormed();
  return text.replace(LONE_SURROGATE, "\uFFFD");
}

// "19/12/2026@4:5:9 UTC+1 (Europe/Paris)": local time, nothing padded, the
// zone's offset from UTC in hours (UTC itself gives "UTC-0").
export function formatBuiltDate(date, zoneName) {
  const offset = -date.getTimezoneOffset() / 60;
  const zone = offset > 0 ? `+${offset}` : `-${Math.abs(offset)}`;
  return (
    `${date.getDate()}/${date.getMonth() + 1}/${date.getFullYear()}` +
    `@${date.getHours()}:${date.getMinutes()}:${date.getSeconds()}` +
    ` UTC${zone} (${zoneName})`
  );
}

function browserZoneName() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "";
  } catch {
    return "";
  }
}

// The page agent's type word picks the form; any other word that contains
// "raw_text_" means plain text.
export function isHTMLMode(type) {
  return type === "raw_text_html";
}

export default (Base) =>
  class extends Base {
    _sendFrame() {
      const frame = this.timeIt("serialise text frame", () => this._serialiseFrame());
      if (frame.text.length > 0) {
        this.sendMessage(`/frame_text,${JSON.stringify(frame)}`);
      } else {
        this.log("Not sending empty text frame");
      }
    }

    _serialiseFrame() {
      const dimensions = this.dimensions;
      const frame = {
        meta: { ...dimensions.getFrameMeta(), id: this.channel ? parseInt(this.channel.name, 10) : undefined },
        text: [],
        colours: [],
        input_boxes: this._getAllInputBoxes(),
      };
      const { text, colours } = textFrameContent(this.tty_grid, dimensions.frame.sub);
      frame.text = text;
      frame.colours = colours;
      return frame;
    }

    _getAllInputBoxes() {
      const boxes = {};
      const seen = new Set();
      const { scrollX, scrollY } = this.window;
      for (const element of this.document.querySelectorAll(INPUT_BOX_SELECTOR)) {
        let id = element.getAttribute("data-vantle-id");
        // A page that clones a field it was given copies the attribute too,
        // and a page may write it itself: such a box gets an id of its own,
        // or typing into one would land in the other.
        if (!id || !UUID_FORM.test(id) || seen.has(id)) {
          id = uuidv4();
          element.setAttribute("data-vantle-id", id);
        }
        seen.add(id);
        const rect = element.getBoundingClientRect();
        const style = this.window.getComputedStyle(element);
        const entry = inputBoxEntry({
          id,
          box: { left: rect.left + scrollX, top: rect.top + scrollY, width: rect.width, height: rect.height },
          paddingLeft: parseInt(style.paddingLeft, 10) || 0,
          paddingTop: parseInt(style.paddingTop, 10) || 0,
          tagName: String(element.nodeName).toUpperCase(),
          role: element.getAttribute("role"),
          type: element.hasAttribute("type") ? toWellFormed(element.getAttribute("type")) : null,
          colour: parseColour(style.color),
        });
        if (entry.width === 0 || entry.height === 0) {
          continue;
        }
        if (
          style.display === "none" ||
          style.visibility === "hidden" ||
          element.getAttribute("aria-hidden") === "true"
        ) {
          continue;
        }
        boxes[id] = entry;
      }
      return boxes;
    }

    // The HTTP service's entry: `type` is "raw_text_" and the service's mode
    // in lower case.
    sendRawText(type) {
      this._raw_mode_type = type;
      this._parse_start_time = performance.now();
      if (type === "raw_text_dom") {
        this.window.setTimeout(
          () => this._trap(() => this._sendDOM()),
          configNumber(this.config, "http-server.render_delay", 100),
        );
        return;
      }
      this.buildFormattedText(() => this._sendRawTextReply());
      // The first time zone look-up of a page costs some 10 ms (the browser
      // builds its date formatting then): done here, once the render delay's
      // timer runs, it is off the reply's path.
      this._zoneName();
    }

    _zoneName() {
      if (this._zone_name === undefined) this._zone_name = browserZoneName();
      return this._zone_name;
    }

    _sendDOM() {
      const root = this.document.documentElement;
      this._sendRawTextPayload({
        body: `<html>${root ? root.innerHTML : ""}</html>`,
        page_load_duration: this._pageLoadDuration(),
      });
    }

    _sendRawTextReply() {
      const body = this._serialiseRawText();
      this._sendRawTextPayload({
        body,
        page_load_duration: this._pageLoadDuration(),
        parsing_duration: this._parsing_duration,
      });
    }

    // The page's own markup, title and the configured snippets may hold
    // broken UTF-16 too; the reply must decode.
    _sendRawTextPayload(payload) {
      notePhase("serialised");
      this.sendMessage(`/raw_text,${JSON.stringify({ ...payload, body: toWellFormed(payload.body) })}`);
      this.log("Raw text phases", phasesWithNavigation(this.window));
    }

    _pageLoadDuration() {
      const duration = this.config ? this.config.page_load_duration : undefined;
      return typeof duration === "number" ? snap(duration) : undefined;
    }

    _serialiseRawText() {
      return this._wrap(this._rawTextRows(), isHTMLMode(this._raw_mode_type));
    }

    // The grid's rows as the reply's text, without the reply's header and
    // footer.
    _rawTextRows() {
      const dimensions = this.dimensions;
      const html = isHTMLMode(this._raw_mode_type);
      return serialiseRows({
        grid: this.tty_grid,
        columns: snap(dimensions.frame.sub.width),
        rows: dimensions.frame.sub.height / 2,
        html,
        linkPrefix: configValue(this.config, "dump", "") ? "" : "/",
      });
    }

    _wrap(rows, html) {
      const header = String(configValue(this.config, "http-server.header", ""));
      const footer = String(configValue(this.config, "http-server.footer", ""));
      let out = html ? this._getHTMLHead() + rows : `${header}\n${rows}`;
      if (html) {
        out += '<span class="vantle-footer">';
      }
      this._parsing_duration = performance.now() - this._parse_start_time;
      out += `\n\nBuilt on ${formatBuiltDate(new Date(), this._zoneName())} in ${this._parsing_duration}ms.`;
      if (this.dimensions.is_page_truncated) {
        out += `\n${TRUNCATION_NOTICE}`;
      }
      out += `\n${footer}`;
      if (html) {
        out += "</span></pre></body></html>";
      }
      return out;
    }

    _getHTMLHead() {
      const header = String(configValue(this.config, "http-server.header", ""));
      const sub = this.dimensions.dom.sub;
      const width = sub.width;
      const height = sub.height;
      const picture = this.graphics_builder._getScaledDataURI();
      let head = "<html><head>";
      const icon = this._pageIcon();
      if (icon) {
        head += `<link rel="shortcut icon" type = "image/x-icon" href="${escapeAttribute(icon)}">`;
      }
      head += `<title>${escapeHTML(this.document.title)}</title>`;
      head +=
        "<style>" +
        "* { font-family: 'Courier New', monospace; }\n" +
        "body { font-size: 15px; }\n" +
        "pre {\n" +
        `  background-image: url(${picture});\n` +
        "  background-repeat: no-repeat;\n" +
        `  background-size: ${width}px ${height}px;\n` +
        "  image-rendering: optimizeSpeed;\n" +
        "  image-rendering: -moz-crisp-edges;\n" +
        "  image-rendering: -o-crisp-edges;\n" +
        "  image-rendering: -webkit-optimize-contrast;\n" +
        "  image-rendering: optimize-contrast;\n" +
        "  image-rendering: crisp-edges;\n" +
        "  image-rendering: pixelated;\n" +
        "  -ms-interpolation-mode: nearest-neighbor;\n" +
        `  width: ${width}px;\n` +
        `  height: ${height}px;\n` +
        "  font-size: 15px !important;\n" +
        "  line-height: 20px !important;\n" +
        "  letter-spacing: 0px !important;\n" +
        "  font-style: normal !important;\n" +
        "  font-weight: normal !important;\n" +
        "}\n" +
        ".vantle-footer { opacity: 0.7; }\n" +
        "</style>";
      head += "</head><body>";
      head += header;
      head += "<pre>";
      return head;
    }

    _pageIcon() {
      for (const link of this.document.querySelectorAll("link[rel]")) {
        const rel = String(link.getAttribute("rel")).toLowerCase();
        if (rel.includes("icon") && link.href) {
          return link.href;
        }
      }
      return "";
    }
  };
