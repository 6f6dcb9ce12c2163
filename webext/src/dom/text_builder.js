// Turns the page's text into the terminal's grid of characters. The browser
// does the layout: the forced stylesheet gives every character the same
// 9 x 20 DOM-pixel cell, so for each text node we ask where the browser drew
// its characters and snap each one to the nearest cell. Colours (and,
// optionally, whether a character can be seen at all) come from the graphics
// builder's two captures. The grid feeds text frames, the HTTP service's raw
// text (serialise_mixin.js) and the mapping of clicks onto page positions.
import { mixins, snap } from "../utils/index.js";
import CommonMixin, { notePhase } from "./common_mixin.js";
import SerialiseMixin, { isHTMLMode } from "./serialise_mixin.js";
import TTYGrid from "./tty_grid.js";
import TTYCell from "./tty_cell.js";
import PageDimensions, { CHAR_WIDTH, CHAR_HEIGHT, MEASURING_BOX_ID } from "./dimensions.js";
import { TextBoxes, frontElements, keepFrontElements } from "./text_boxes.js";
import { pageReads } from "./page_reads.js";

// How the text of one node reaches the grid. The browser's layout is the
// truth: a character is placed where Firefox drew it, and a character that
// Firefox did not draw (collapsed white space, the space a line broke at, a
// newline of preformatted text) is not placed at all.
//
// Two ways to learn where the characters went:
//  - the cheap one, per line box: the forced grid font advances every
//    character by one cell (two for a wide one), so a line box of n cells
//    holds the next n cells' worth of drawn characters. One range query per
//    node.
//  - by ranges, a word at a time and letter by letter where a word does not
//    add up: only for nodes whose line boxes do not account for the text (a
//    tab, a character from a fallback font, white space the browser
//    collapsed where we did not expect it, right-to-left text).
// The cheap walk checks itself: every box must be filled exactly and no
// drawn character may be left over, or the node goes the per-character way.

// White space as the browser collapses it in normal flow. A no-break space is
// not collapsed, so it is not in this set.
const COLLAPSIBLE_RUN = /[\t\n\r ]+/g;
const SPACES_AROUND_NEWLINE = /[\t\r ]*\n[\t\r ]*/g;
const SPACE_RUN = /[\t\r ]+/g;
const WHITESPACE = /\s/;
const COLLAPSIBLE = /^[\t\n\r]$/;

// Characters with no advance of their own: combining marks, enclosing
// marks, format characters (zero-width joiners, variation selectors...)
// and the few other default-ignorable ones (Hangul fillers), as the grid
// fonts have them (tools/fonts/cell_widths.py).
const ZERO_WIDTH = /[\p{Mn}\p{Me}\p{Cf}\u115f\u1160\u3164\uffa0\ufff0-\ufff8]/u;
// East Asian Width W or F in the Basic Multilingual Plane: a terminal shows
// these two columns wide, and the grid fonts give them a double advance.
const WIDE = /[\u1100-\u115F\u231A-\u231B\u2329-\u232A\u23E9-\u23EC\u23F0\u23F3\u25FD-\u25FE\u2614-\u2615\u2648-\u2653\u267F\u2693\u26A1\u26AA-\u26AB\u26BD-\u26BE\u26C4-\u26C5\u26CE\u26D4\u26EA\u26F2-\u26F3\u26F5\u26FA\u26FD\u2705\u270A-\u270B\u2728\u274C\u274E\u2753-\u2755\u2757\u2795-\u2797\u27B0\u27BF\u2B1B-\u2B1C\u2B50\u2B55\u2E80-\u2E99\u2E9B-\u2EF3\u2F00-\u2FD5\u2FF0-\u2FFB\u3000-\u303E\u3041-\u3096\u3099-\u30FF\u3105-\u312F\u3131-\u318E\u3190-\u31E3\u31F0-\u321E\u3220-\u3247\u3250-\u4DBF\u4E00-\uA48C\uA490-\uA4C6\uA960-\uA97C\uAC00-\uD7A3\uF900-\uFAFF\uFE10-\uFE19\uFE30-\uFE52\uFE54-\uFE66\uFE68-\uFE6B\uFF01-\uFF60\uFFE0-\uFFE6]/;
// Anything that the cheap walk cannot size: control characters (a tab's
// advance depends on where it starts).
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
// Right-to-left scripts: the browser draws them in the other order than
// the text runs, so only each character's own rect tells where it went.
const RIGHT_TO_LEFT = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefe]/;
// Past this many units a node that the boxes do not account for is not
// measured by ranges (see layoutTextNode).
const MAX_MEASURED_UNITS = 4000;
// The warm-up's share of the page (`warmUp`): its first text nodes, enough
// for the engine to compile the per-node functions (on a table of 300 rows,
// 150 nodes saved as much of the build as 400, and 50 a little less); and
// how often its placing looks at the clock (a read of it costs some
// microseconds).
const WARM_UP_NODES = 150;
const WARM_UP_CLOCK_EVERY = 16;
// Text that no case transform changes: no ASCII letter, nothing beyond ASCII.
const CASELESS = /^[^A-Za-z\u0080-\uffff]*$/;
// What makes the white-space mode matter for one line box of text: white
// space that a mode folds, keeps or drops at an end.
const SPACING = /[\t\n\r]| {2}|^ | $/;
// Printable ASCII with single spaces between words and none at either end.
const ONE_LINE_ASCII = /^(?:[\x21-\x7e]+ )*[\x21-\x7e]+$/;
// Text with nothing but one-cell characters needs no per-character look.
const PLAIN = /^[\u0020-\u007e\u00a0-\u00ac\u00ae-\u02ff\u0370-\u0482\u048a-\u0590]*$/;

export function normaliseWhitespace(text) {
  return text.replace(COLLAPSIBLE_RUN, " ");
}

const PRESERVE = Object.freeze({ collapse: false, keepNewlines: true });
const PRESERVE_BREAKS = Object.freeze({ collapse: true, keepNewlines: true });
const COLLAPSE = Object.freeze({ collapse: true, keepNewlines: false });

// What the computed `white-space` does to spaces and to newlines (one shared
// answer per kind). Newer browsers may answer with its two longhands where
// no keyword fits ("preserve-breaks nowrap"); values we do not know count as
// "normal".
export function whiteSpaceRules(whiteSpace) {
  switch (whiteSpace) {
    case "normal":
    case "nowrap":
      return COLLAPSE;
    case "pre":
    case "pre-wrap":
    case "break-spaces":
      return PRESERVE;
    case "pre-line":
      return PRESERVE_BREAKS;
    default: {
      const words = String(whiteSpace || "").split(" ");
      if (words.includes("preserve") || words.includes("break-spaces")) return PRESERVE;
      if (words.includes("preserve-breaks")) return PRESERVE_BREAKS;
      return COLLAPSE;
    }
  }
}

// The node's text with its white space processed as the browser does before
// laying it out: collapsible runs become one space; newlines that the mode
// keeps stay as "\n" (a forced line break, never drawn).
export function processWhiteSpace(text, rules) {
  if (!rules.collapse) {
    return text;
  }
  if (rules.keepNewlines) {
    return text.replace(SPACES_AROUND_NEWLINE, "\n").replace(SPACE_RUN, " ");
  }
  return normaliseWhitespace(text);
}

// Splits text into units that take cells: a character with the zero-width
// characters that follow it (the cell's rune with its marks), or a whole
// surrogate pair. A zero-width character with nothing before it is a unit on
// its own and takes no cell.
export function splitUnits(text) {
  const units = [];
  const offsets = [];
  if (PLAIN.test(text)) {
    for (let i = 0; i < text.length; i++) {
      units.push(text[i]);
      offsets.push(i);
    }
    return { units, offsets };
  }
  let i = 0;
  while (i < text.length) {
    let end = i + 1;
    const code = text.charCodeAt(i);
    if (code >= 0xd800 && code <= 0xdbff && end < text.length) {
      const next = text.charCodeAt(end);
      if (next >= 0xdc00 && next <= 0xdfff) end += 1;
    }
    if (!ZERO_WIDTH.test(text[i])) {
      while (end < text.length && ZERO_WIDTH.test(text[end])) end += 1;
    }
    units.push(text.slice(i, end));
    offsets.push(i);
    i = end;
  }
  return { units, offsets };
}

// The cells a unit takes in the grid font: 0, 1 or 2; -1 where only the
// browser knows (control characters).
export function unitCells(unit) {
  const code = unit.charCodeAt(0);
  // Printable ASCII, most of every page: one cell, no table to look at.
  if (code >= 0x20 && code < 0x7f) return 1;
  const first = unit[0];
  if (ZERO_WIDTH.test(first)) return 0;
  // Outside the Basic Multilingual Plane: two cells, one UTF-16 half each.
  if (code >= 0xd800 && code <= 0xdbff) return 2;
  if (CONTROL.test(first)) return -1;
  return WIDE.test(first) ? 2 : 1;
}

// Whether a node's text has anything but whitespace of any kind (no-break
// spaces included).
export function hasVisibleText(text) {
  return text.trim().length > 0;
}

// Edges included: a box touching the sub-frame counts, and a box that
// encloses the whole sub-frame overlaps it too.
export function overlaps(rect, sub) {
  return rect.bottom >= sub.top && rect.top <= sub.bottom && rect.right >= sub.left && rect.left <= sub.right;
}

// A rect's sides read as properties: the browser's rects are read through
// the page's readers instead (page_reads.js).
const PROPERTY_READS = Object.freeze({
  left: (rect) => rect.x,
  top: (rect) => rect.y,
  width: (rect) => rect.width,
  height: (rect) => rect.height,
});

// Whether a box's top-left corner lies in the sub-frame: then it overlaps
// it whatever its size (a browser rect's width and height are never
// negative).
function cornerInside(x, y, sub) {
  return x >= sub.left && x <= sub.right && y >= sub.top && y <= sub.bottom;
}

// `overlaps` for a browser rect, with as few reads of it as can tell.
export function boxOverlaps(rect, sub, reads = PROPERTY_READS) {
  const x = reads.left(rect);
  const y = reads.top(rect);
  if (cornerInside(x, y, sub)) return true;
  const width = reads.width(rect);
  const height = reads.height(rect);
  return overlaps({ left: x, top: y, right: x + width, bottom: y + height }, sub);
}

// The cells one unit fills, starting at absolute DOM (x, y): the rune in the
// first cell (with its marks), nothing in the second cell of a wide
// character, and the two halves of a surrogate pair in two cells. White
// space wider than a cell (a tab) is a space per cell.
// Each is a `TTYCell` already, without its parent element: the grid takes
// it as it is.
function emitUnit(placed, unit, cells, x, y) {
  const column = snap(x / CHAR_WIDTH);
  const row = snap(y / CHAR_HEIGHT);
  if (cells === 1 && unit.length === 1) {
    placed.push(new TTYCell(unit, 1, column, row, x, y));
    return;
  }
  const code = unit.charCodeAt(0);
  if (code >= 0xd800 && code <= 0xdbff && unit.length > 1) {
    placed.push(new TTYCell(unit[0], 1, column, row, x, y));
    placed.push(new TTYCell(unit.slice(1), 1, column + 1, row, x + CHAR_WIDTH, y));
    return;
  }
  if (cells > 1 && WHITESPACE.test(unit)) {
    for (let i = 0; i < cells; i++) {
      placed.push(new TTYCell(" ", 1, column + i, row, x + i * CHAR_WIDTH, y));
    }
    return;
  }
  placed.push(new TTYCell(unit, cells, column, row, x, y));
}

// The cheap walk along the line boxes (viewport coordinates). Starts at unit
// `from` (1 when the node's leading space was collapsed away). Returns the
// placed characters and whether a trailing space was left undrawn, or null
// when the boxes do not account for the text.
//   plain  every unit is one character of one cell (`PLAIN`): no table to look at
function walkLineBoxes(units, boxes, rules, from, scroll, viewportSub, tabs, lenient = false, plain = false) {
  const placed = [];
  let index = from;
  let tabOrigin;
  for (let k = 0; k < boxes.length; k++) {
    const box = boxes[k];
    const width = box.width / CHAR_WIDTH;
    const cells = snap(width);
    if (Math.abs(width - cells) > 0.06) return null;
    // Where a line starts, the browser broke it at a newline that a
    // preformatted mode keeps, or (wrapping) at a space it does not draw.
    if (rules.keepNewlines && units[index] === "\n") {
      while (units[index] === "\n") index += 1;
    } else if (k > 0 && rules.collapse && units[index] === " ") {
      index += 1;
    }
    const inside = overlaps(box, viewportSub);
    const left = box.left + scroll.x;
    const top = box.top + scroll.y;
    if (plain) {
      // One cell a character, no tab, no newline: the box takes the next
      // `cells` characters as they are.
      const count = Math.min(cells, units.length - index);
      if (count < cells && !lenient) return null;
      if (inside) {
        const row = snap(top / CHAR_HEIGHT);
        for (let used = 0; used < count; used++) {
          const x = left + used * CHAR_WIDTH;
          placed.push(new TTYCell(units[index + used], 1, snap(x / CHAR_WIDTH), row, x, top));
        }
      }
      index += count;
      continue;
    }
    let used = 0;
    while (used < cells) {
      if (index >= units.length) {
        if (lenient) break;
        return null;
      }
      const unit = units[index];
      let size = unitCells(unit);
      let rune = unit;
      if (unit === "\t" && !rules.collapse && tabs) {
        // A preserved tab reaches the next tab stop, counted in cells from
        // the start edge of its block.
        if (tabOrigin === undefined) tabOrigin = tabs.origin();
        if (!(tabs.size > 0) || typeof tabOrigin !== "number") return null;
        const column = snap((box.left + used * CHAR_WIDTH - tabOrigin) / CHAR_WIDTH);
        size = tabs.size - (((column % tabs.size) + tabs.size) % tabs.size);
        rune = " ";
      }
      if (size < 0 || unit === "\n" || used + size > cells) {
        if (!lenient) return null;
        // Best effort: a newline or what does not fit goes on in the next
        // box; a character of unknown width takes one cell.
        if (unit === "\n" || size >= 0) break;
        size = 1;
        rune = " ";
      }
      if (size > 0 && inside) emitUnit(placed, rune, size, left + used * CHAR_WIDTH, top);
      used += size;
      index += 1;
    }
  }
  if (lenient) {
    return { placed, droppedTrailing: false };
  }
  let droppedTrailing = false;
  for (; index < units.length; index++) {
    const unit = units[index];
    if (unit === "\n" && rules.keepNewlines) continue;
    if (!plain && unitCells(unit) === 0) continue;
    // A collapsible space that ends a line is not drawn.
    if (unit === " " && rules.collapse && index === units.length - 1) {
      droppedTrailing = true;
      continue;
    }
    return null;
  }
  return { placed, droppedTrailing };
}

function drawnRects(rects) {
  const drawn = [];
  for (const rect of rects) {
    if (rect.width > 0.5) drawn.push(rect);
  }
  return drawn;
}

// Where the browser drew each unit, if it drew it at all (a collapsed space
// and a newline have rects of no width). One range per word first, with the
// space after it: a word drawn in one piece as wide as its cells is placed
// from there. Only the others (a word that a hyphen split over two lines,
// one in a fallback font) and white space of any other kind are measured
// one unit at a time.
function walkCharacters(units, offsets, keepNewlines, measure, scroll, viewportSub, byWord = true) {
  const placed = [];
  const measureUnit = (k) => {
    const unit = units[k];
    if ((keepNewlines && unit === "\n") || unitCells(unit) === 0) return;
    const rect = drawnRects(measure(offsets[k], offsets[k] + unit.length))[0];
    if (!rect || !overlaps(rect, viewportSub)) return;
    const cells = Math.max(1, snap(rect.width / CHAR_WIDTH));
    // A newline or tab that the browser draws is a space.
    emitUnit(placed, COLLAPSIBLE.test(unit) ? " " : unit, cells, rect.left + scroll.x, rect.top + scroll.y);
  };
  let i = 0;
  while (i < units.length) {
    let j = i;
    let cells = 0;
    let sized = true;
    while (j < units.length && !WHITESPACE.test(units[j])) {
      const size = unitCells(units[j]);
      if (size < 0) sized = false;
      cells += Math.max(size, 0);
      j += 1;
    }
    const end = j < units.length && units[j] === " " ? j + 1 : j;
    if (byWord && j > i && sized && cells > 0) {
      const rects = drawnRects(measure(offsets[i], offsets[end - 1] + units[end - 1].length));
      const width = rects.length === 1 ? rects[0].width / CHAR_WIDTH : -1;
      const spaceDrawn = end > j && Math.abs(width - cells - 1) < 0.06;
      if (Math.abs(width - cells) < 0.06 || spaceDrawn) {
        const rect = rects[0];
        if (overlaps(rect, viewportSub)) {
          let x = rect.left + scroll.x;
          const y = rect.top + scroll.y;
          for (let k = i; k < (spaceDrawn ? end : j); k++) {
            const size = unitCells(units[k]);
            if (size > 0) emitUnit(placed, units[k], size, x, y);
            x += size * CHAR_WIDTH;
          }
        }
        i = end;
        continue;
      }
    }
    const stop = Math.max(end, i + 1);
    for (let k = i; k < stop; k++) measureUnit(k);
    i = stop;
  }
  return placed;
}

// Snapping each character to its nearest cell can open a cell between two
// pieces of text that Firefox drew less than half a cell apart (an inline
// element's padding: "TypeError )" for "TypeError)"). Such a run of
// characters moves one column left, onto the empty cell, when it starts that
// close to the right of the last character placed on its row. Only the column
// moves: `dom_coords` stay where Firefox drew the character, so colours and
// clicks still find it, and a run never moves more than one column.
//   placed    one node's placed characters, in order (changed in place)
//   rowEnds   Map row -> { column, x }: the column after, and the DOM x of
//             the right edge of, the last character placed on that row
//   occupied  (column, row) -> whether the grid holds a cell there
export function closeSnappedGaps(placed, rowEnds, occupied = () => false) {
  let shift = 0;
  let previous;
  for (let i = 0; i < placed.length; i++) {
    const character = placed[i];
    const x = character.dom_x;
    const row = character.tty_y;
    const continues =
      previous !== undefined &&
      previous.tty_y === row &&
      Math.abs(previous.dom_x + previous.cells * CHAR_WIDTH - x) < 0.5 &&
      previous.dom_y === character.dom_y;
    if (!continues) {
      shift = 0;
      const end = rowEnds.get(row);
      if (end !== undefined) {
        const gap = x - end.x;
        const blank = end.column;
        if (gap > -0.5 && gap < CHAR_WIDTH / 2 && character.tty_x === blank + 1 && !occupied(blank, row)) {
          shift = 1;
        }
      }
    }
    if (shift) character.tty_x -= shift;
    previous = character;
  }
  return placed;
}

// Places one text node's characters.
//   text        the node's text as it stands in the DOM
//   whiteSpace  its parent's computed `white-space`
//   boxes       its client rects, viewport coordinates, in browser order
//   measure     (start, end) -> client rects of that part of the text, in
//               the same coordinates; asked only where the boxes fall short
//   scroll      { x, y }: the window's scroll offset
//   viewportSub the sub-frame in viewport coordinates
//   tabs        { size, origin }: the tab stops of preserved tabs, every
//               `size` cells from `origin()`, the viewport x of the block's
//               start edge (asked once, at the first tab)
// Returns { placed, perCharacter }. Each placed character is a `TTYCell`
// with its `rune` (a UTF-16 code unit, or a character with its marks), the
// `cells` it takes, `tty_coords` and `dom_coords` (its top-left corner,
// absolute DOM px).
// Characters outside the sub-frame are not placed.
export function layoutTextNode({ text, whiteSpace = "normal", boxes, measure, scroll, viewportSub, tabs }) {
  if (boxes.length === 0) {
    return { placed: [], perCharacter: false };
  }
  if (boxes.length === 1 && ONE_LINE_ASCII.test(text)) {
    const placed = placeOneLine(text, boxes[0], scroll, viewportSub);
    if (placed !== null) return { placed, perCharacter: false };
  }
  const rules = whiteSpaceRules(whiteSpace);
  const drawn = processWhiteSpace(text, rules);
  // Plain text is its own list of units: a string indexes like one.
  const plain = PLAIN.test(drawn);
  const units = plain ? drawn : splitUnits(drawn).units;
  const rightToLeft = RIGHT_TO_LEFT.test(drawn);
  let walk = rightToLeft ? null : walkLineBoxes(units, boxes, rules, 0, scroll, viewportSub, tabs, false, plain);
  if (!rightToLeft && rules.collapse && units[0] === " " && (walk === null || walk.droppedTrailing)) {
    // The leading space may have collapsed into the one before it, or
    // begun a line. When keeping it means dropping the trailing one
    // instead, both fit the boxes: ask the browser about the leading one.
    const without = walkLineBoxes(units, boxes, rules, 1, scroll, viewportSub, tabs, false, plain);
    if (walk === null || (without !== null && !leadingSpaceDrawn(measure))) {
      walk = without;
    }
  }
  if (walk !== null) {
    return { placed: walk.placed, perCharacter: false };
  }
  if (typeof measure !== "function") {
    return { placed: [], perCharacter: true };
  }
  if (units.length > MAX_MEASURED_UNITS) {
    // Ranges in a long text node cost more the further in they start (the
    // browser walks the node's lines to find one): a 3000-line listing
    // took seconds. Such a node gets the boxes' best guess instead.
    return { placed: walkLineBoxes(units, boxes, rules, 0, scroll, viewportSub, tabs, true, plain).placed, perCharacter: false };
  }
  // Ranges index the DOM text, not the processed one: measure the DOM's
  // own characters, and skip what processing would have folded.
  const own = splitUnits(rules.collapse ? text : drawn);
  const placed = walkCharacters(own.units, own.offsets, rules.keepNewlines, measure, scroll, viewportSub, !rightToLeft);
  return { placed, perCharacter: true };
}

// The walk along the line boxes for the commonest text, a table cell's or a
// link's: one line box of printable ASCII without a space to fold or drop
// (so white-space modes do not matter), each character one cell. Null
// unless the box holds exactly the text's cells: the general walk decides.
function placeOneLine(text, box, scroll, viewportSub) {
  const width = box.width / CHAR_WIDTH;
  const cells = snap(width);
  if (Math.abs(width - cells) > 0.06 || cells !== text.length) return null;
  const placed = [];
  if (!overlaps(box, viewportSub)) return placed;
  const left = box.left + scroll.x;
  const top = box.top + scroll.y;
  for (let used = 0; used < cells; used++) emitUnit(placed, text[used], 1, left + used * CHAR_WIDTH, top);
  return placed;
}

// Plain copies of a node's client rects: the placing reads each box's sides
// several times, and every read of a browser rect is a call into the
// browser. (A client rect's width and height are never negative, so right
// and bottom are left + width and top + height, as the browser computes
// them.)
function copyRects(rects, count, reads) {
  const boxes = [];
  for (let i = 0; i < count; i++) {
    const rect = reads.item(rects, i);
    const left = reads.left(rect);
    const top = reads.top(rect);
    const width = reads.width(rect);
    const height = reads.height(rect);
    boxes.push({ left, top, width, height, right: left + width, bottom: top + height });
  }
  return boxes;
}

// The processed text's leading space stands for the DOM text's leading
// run; the browser draws at most the run's first character.
function leadingSpaceDrawn(measure) {
  if (typeof measure !== "function") return true;
  return measure(0, 1).some((rect) => rect.width > 0.5);
}

// The computed `tab-size` in cells: a number of spaces, or a length in px
// that is a whole number of cells. Anything else is left to the browser.
export function tabSizeInCells(value) {
  const text = String(value || "8").trim();
  const number = parseFloat(text);
  if (!(number >= 0)) return undefined;
  const cells = text.endsWith("px") ? number / CHAR_WIDTH : /^[\d.]+$/.test(text) ? number : NaN;
  return Number.isInteger(cells) ? cells : undefined;
}

// The drawn text in the case the page asks for. Only a change that keeps the
// length: ranges index the DOM's own characters.
export function transformText(text, textTransform) {
  let drawn = text;
  if (textTransform === "uppercase") drawn = text.toUpperCase();
  else if (textTransform === "lowercase") drawn = text.toLowerCase();
  return drawn.length === text.length ? drawn : text;
}

export default class TextBuilder extends mixins(CommonMixin, SerialiseMixin) {
  constructor(channel, dimensions, graphics_builder, config) {
    super();
    this.channel = channel;
    this.dimensions = dimensions;
    this.graphics_builder = graphics_builder;
    this.config = config;
    this.tty_grid = new TTYGrid(dimensions, graphics_builder, config);
    // One range serves every node: making one per node is measurably slower
    // on large pages.
    this._range = this.document.createRange();
    this._reads = pageReads(this.window);
    this._resetBuild();
  }

  get window() {
    return this.dimensions.window;
  }

  get document() {
    return this.dimensions.window.document;
  }

  sendFrame() {
    this.buildFormattedText(() => this._sendFrame());
  }

  // 1. reset; 2. the sub-frame in viewport coordinates; 3. the two captures;
  // then, once both are taken: 4. re-measure; 5. collect the text nodes;
  // 6. place them; 7. hand over. The HTTP service measures once, after its
  // render delay, before its captures.
  buildFormattedText(callback) {
    this._resetBuild();
    const placeText = () => {
      this.timeIt("tree walker", () => this._getRelevantTextNodes());
      notePhase("walked");
      this.timeIt("position text nodes", () => this._positionTextNodes());
      notePhase("placed");
      callback();
    };
    if (this._raw_mode_type) {
      // The HTTP service's text covers the whole page as it stands after the
      // render delay, so the page is measured once, then: a page still
      // growing after its load would lose its end otherwise.
      this.graphics_builder.getRawTextScreenshots(() => {
        this.dimensions.update();
        this._boxes = new TextBoxes(this.window, { keepSideways: true });
        this.dimensions.setSubFrameDimensions("raw_text");
        this._setViewportSubFrame();
      }, placeText, { withPicture: isHTMLMode(this._raw_mode_type), warmUp: (deadline) => this.warmUp(deadline) });
      return;
    }
    this._setViewportSubFrame();
    this.graphics_builder.getOnOffScreenshots(() => {
      this.dimensions.update();
      this._boxes = new TextBoxes(this.window, { keepSideways: false });
      placeText();
    });
  }

  // A build whose results are thrown away, run while the HTTP service's
  // render delay leaves the page idle (graphics_builder.js). Each page gives
  // the content script a new global, so without it the build's functions
  // start in the interpreter, and are compiled, in the one build that a
  // client waits for. It runs them over the page's first `WARM_UP_NODES`
  // text nodes, until `deadline` (the page's clock), on a builder of its
  // own (its own geometry, grid and boxes): it writes nothing to the page
  // (no measuring box, no styles; the boxes were settled before the delay),
  // and leaves this builder, its geometry and the page's record of front
  // boxes as they were. The reply is built afresh after the delay, from the
  // page as it is then.
  warmUp(deadline) {
    if (!this._raw_mode_type || !this.document.body) return;
    notePhase("warming");
    const dimensions = new PageDimensions(this.window);
    dimensions.measurePage();
    dimensions.setSubFrameDimensions("raw_text");
    const dry = new TextBuilder(undefined, dimensions, this.graphics_builder, this.config);
    // The same fields in the same order as this builder's when it builds
    // (`sendRawText`), so that the engine sees one kind of builder: code
    // compiled for the dry one's kind would fail its checks on this one
    // and fall back to slower code.
    dry._raw_mode_type = this._raw_mode_type;
    dry._parse_start_time = this._parse_start_time;
    dry._zone_name = this._zone_name;
    dry._range = this._range;
    dry._resetBuild();
    dry._boxes = new TextBoxes(this.window, { keepSideways: true });
    dry._setViewportSubFrame();
    const restoreFront = keepFrontElements(this.document);
    // The one range is shared (a range that is placed in the page is kept up
    // to date by the browser as the page changes, until it is collected) and
    // put back where it was.
    const range = this._range;
    const { startContainer, startOffset, endContainer, endOffset } = range;
    try {
      dry._getRelevantTextNodes(WARM_UP_NODES);
      dry._positionTextNodes(deadline);
      // The rows are written from the whole page's grid, however few nodes
      // were placed.
      if (this.window.performance.now() <= deadline) dry._rawTextRows();
    } finally {
      range.setStart(startContainer, startOffset);
      range.setEnd(endContainer, endOffset);
      restoreFront();
      notePhase("warmed");
    }
  }

  _resetBuild() {
    this.tty_grid.clear();
    // The HTTP service keeps characters past the page's right edge: a
    // preformatted line wider than the page keeps its end.
    this.tty_grid.keep_overflow = Boolean(this._raw_mode_type);
    this.tty_grid.sample_colours = !this._raw_mode_type;
    this._text_nodes = [];
    this._texts = [];
    this._parents = [];
    this._per_character_nodes = 0;
    this._row_ends = new Map();
    this._boxes = new TextBoxes(this.window);
  }

  _setViewportSubFrame() {
    const sub = this.dimensions.dom.sub;
    const { scrollX, scrollY } = this.window;
    this._viewport_sub = {
      top: sub.top - scrollY,
      bottom: sub.top + sub.height - scrollY,
      left: sub.left - scrollX,
      right: sub.left + sub.width - scrollX,
    };
  }

  // Every read of the page goes through the content script's view of it and
  // costs a call into the browser, in code that runs cold in each new page:
  // each node's text is read once (and kept for the placing), and each
  // parent's box once, however many text nodes it holds.
  //
  // The HTTP service's sub-frame is the whole page, and every line box is
  // tested against it when placed: a parent's box would only add a verdict
  // on text whose parent lies wholly off the page while some of its lines
  // reach into it (text running out of a box moved off to the left), and
  // that text is seen. So the service reads no parent's box (a fifth of its
  // build on a long table); the terminal's sub-frames keep the cull, which
  // saves placing the text outside them.
  //
  // `limit`: at most this many nodes (the warm-up's).
  _getRelevantTextNodes(limit = Infinity) {
    const body = this.document.body;
    this._text_nodes = [];
    this._texts = [];
    this._parents = [];
    if (!body) {
      return;
    }
    // Our own measuring box is invisible; its "M" is not page text. (Found
    // once, not by asking every parent for its id.)
    const measuring = new Set(this.document.querySelectorAll(`[id="${MEASURING_BOX_ID}"]`));
    const walker = this.document.createTreeWalker(body, this.window.NodeFilter.SHOW_TEXT);
    const sub = this._viewport_sub;
    const reads = this._reads;
    const cullByParent = !this._raw_mode_type;
    // Parent -> whether its text is wanted. Text nodes of one parent mostly
    // come one after another; the map serves those split by an inline child.
    const wanted = new Map();
    let lastParent = null;
    let lastWanted = false;
    let node;
    while ((node = reads.nextNode(walker))) {
      // The text first: most pages have as many white-space nodes between
      // their tags as nodes of text, and those need nothing else read.
      const text = reads.data(node);
      if (!hasVisibleText(text)) {
        continue;
      }
      const parent = reads.parentElement(node);
      if (!parent) {
        continue;
      }
      if (parent !== lastParent) {
        lastParent = parent;
        if (!cullByParent) {
          lastWanted = !measuring.has(parent);
        } else {
          lastWanted = wanted.get(parent);
          if (lastWanted === undefined) {
            lastWanted = !measuring.has(parent) && boxOverlaps(reads.boundingRect(parent), sub, reads);
            wanted.set(parent, lastWanted);
          }
        }
      }
      if (!lastWanted) {
        continue;
      }
      this._text_nodes.push(node);
      this._texts.push(text);
      this._parents.push(parent);
      if (this._text_nodes.length >= limit) break;
    }
  }

  // `deadline`: by the page's clock, where the placing stops (the warm-up's).
  _positionTextNodes(deadline = Infinity) {
    // Justification is off in the stylesheet (`text-justify: none`), so the
    // build writes no styles: a write here would force a layout of the
    // whole page, and the captures already taken would not show it.
    // The window does not scroll during a build; read through the page's
    // wrapper, its offsets cost a call each, two per node otherwise.
    this._scroll = { x: this.window.scrollX, y: this.window.scrollY };
    this._occupied = (column, row) => this.tty_grid.has(column, row);
    const frame = this.dimensions.frame;
    if (this._raw_mode_type) {
      this.tty_grid.reserve(frame.width * Math.ceil(frame.sub.height / 2));
    } else {
      // The sub-frame's rows, and the row a line box touching either edge
      // snaps to.
      const first = Math.max(0, Math.floor(frame.sub.top / 2) - 1);
      this.tty_grid.reserve(frame.width * (Math.ceil(frame.sub.height / 2) + 2), frame.width * first);
    }
    const nodes = this._text_nodes;
    let characters = 0;
    for (let i = 0; i < nodes.length; i++) characters += this._texts[i].length;
    this.tty_grid.expect(Math.min(characters, this.tty_grid.reserved || characters));
    try {
      const tests = this._boxes.prepare(this._parents, frontElements(this.document));
      for (let i = 0; i < nodes.length; i++) {
        if (deadline !== Infinity && i % WARM_UP_CLOCK_EVERY === 0 && this.window.performance.now() > deadline) break;
        this._positionTextNode(nodes[i], this._texts[i], this._parents[i], tests[i]);
      }
    } finally {
      this._boxes.release();
    }
  }

  // `text` and `parent`: the node's data and parent element as the walk
  // read them a moment ago; no page script runs in between. A node taken
  // out of the page since has no boxes. `shows`: the parent's character
  // test, as the build's boxes prepared it.
  _positionTextNode(node, text, parent, shows) {
    if (!parent) {
      return;
    }
    const reads = this._reads;
    const rects = this._clientRectsOf(node);
    const count = rects === null ? 0 : reads.count(rects);
    if (count === 0) {
      return;
    }
    // A style is read only where it can change what is drawn: the case
    // transform for text with letters, the white space for text whose
    // spaces, breaks or lines it decides.
    const drawn = CASELESS.test(text) ? text : transformText(text, this._boxes.textProperty(parent, "textTransform"));
    let boxes;
    if (count === 1) {
      // One line box, the commonest node (a table cell, a link): its four
      // sides read once, and plain ASCII placed without the general walk.
      const rect = reads.item(rects, 0);
      const left = reads.left(rect);
      const top = reads.top(rect);
      const width = reads.width(rect);
      if (ONE_LINE_ASCII.test(drawn) && this._placeOneLine(drawn, left, top, width, rect, parent, shows)) {
        return;
      }
      const height = reads.height(rect);
      boxes = [{ left, top, width, height, right: left + width, bottom: top + height }];
    } else {
      boxes = copyRects(rects, count, reads);
    }
    const simpleSpacing = boxes.length === 1 && !SPACING.test(drawn);
    const { placed, perCharacter } = layoutTextNode({
      text: drawn,
      whiteSpace: simpleSpacing ? "normal" : this._boxes.textProperty(parent, "whiteSpace"),
      boxes,
      measure: (start, end) => this._measure(node, start, end),
      scroll: this._scroll,
      viewportSub: this._viewport_sub,
      // Only a tab needs the tab stops: one more style read, for those nodes.
      tabs: text.includes("\t") ? { size: this._tabSizeOf(parent), origin: () => this._blockStartOf(parent) } : undefined,
    });
    if (perCharacter) this._per_character_nodes += 1;
    closeSnappedGaps(placed, this._row_ends, this._occupied);
    const grid = this.tty_grid;
    let last;
    for (let i = 0; i < placed.length; i++) {
      const character = placed[i];
      if (!shows || this._keepCharacter(character, shows)) {
        const { rune, cells, tty_x, tty_y, dom_x, dom_y } = character;
        grid.add(rune, cells, tty_x, tty_y, dom_x, dom_y, parent);
        if (last !== undefined && last.tty_y !== tty_y) this._noteEndOf(last);
        last = character;
      }
    }
    if (last !== undefined) this._noteEndOf(last);
  }

  // `placeOneLine`, `closeSnappedGaps` and the grid's share of
  // `_positionTextNode` in one pass, for one line box (viewport
  // coordinates) of one-line printable ASCII: no array of placed
  // characters, no object per box or per character. Every character of
  // the run lies on one row, one cell after the other, so the snapped-gap
  // rule moves all of them or none, as its first character decides. False
  // when the box does not hold exactly the text's cells: the general walk
  // decides then.
  // `rect`: the browser's line box, whose height is read only where its
  // top-left corner lies outside the sub-frame (a box whose corner is in it
  // overlaps it whatever its size). `shows`: the parent's character test.
  _placeOneLine(text, left, top, width, rect, parent, shows) {
    const columns = width / CHAR_WIDTH;
    const cells = snap(columns);
    if (Math.abs(columns - cells) > 0.06 || cells !== text.length) return false;
    const sub = this._viewport_sub;
    if (
      !cornerInside(left, top, sub) &&
      !overlaps({ left, top, right: left + width, bottom: top + this._reads.height(rect) }, sub)
    ) {
      return true;
    }
    const x0 = left + this._scroll.x;
    const y = top + this._scroll.y;
    const row = snap(y / CHAR_HEIGHT);
    let shift = 0;
    const end = this._row_ends.get(row);
    if (end !== undefined) {
      const gap = x0 - end.x;
      const blank = end.column;
      if (gap > -0.5 && gap < CHAR_WIDTH / 2 && snap(x0 / CHAR_WIDTH) === blank + 1 && !this._occupied(blank, row)) {
        shift = 1;
      }
    }
    const grid = this.tty_grid;
    let lastColumn;
    let lastX;
    for (let used = 0; used < cells; used++) {
      const x = x0 + used * CHAR_WIDTH;
      if (shows && !shows(x, y)) continue;
      const column = snap(x / CHAR_WIDTH) - shift;
      grid.add(text[used], 1, column, row, x, y, parent);
      lastColumn = column;
      lastX = x;
    }
    if (lastColumn !== undefined) this._noteRowEnd(row, lastColumn + 1, lastX + CHAR_WIDTH);
    return true;
  }

  _noteEndOf(character) {
    const cells = character.cells;
    this._noteRowEnd(character.tty_y, character.tty_x + cells, character.dom_x + cells * CHAR_WIDTH);
  }

  // The last character placed on `row` ends before `column`, at DOM `x`.
  _noteRowEnd(row, column, x) {
    const end = this._row_ends.get(row);
    if (end === undefined) {
      this._row_ends.set(row, { column, x });
    } else {
      end.column = column;
      end.x = x;
    }
  }

  // Every placed character passes here on its way into the grid: the place
  // for checks of what the browser shows at that spot. (`dom_x`, `dom_y`) is
  // its top-left corner in absolute DOM px (minus the window's scroll
  // offset for viewport coordinates); it is `character.cells` cells wide and
  // one cell high.
  // `shows`: the parent's test from the build's boxes (asked once per node).
  _keepCharacter(character, shows) {
    // Text that the browser clips, hides in a closed details element or
    // covers with a fixed or sticky box is not seen: it must not land on
    // the text around it.
    return !shows || shows(character.dom_x, character.dom_y);
  }

  // An element's computed `tab-size` in cells.
  _tabSizeOf(element) {
    const size = this._boxes.textProperty(element, "tabSize");
    if (size === null) return undefined;
    return tabSizeInCells(size || this._boxes.textProperty(element, "MozTabSize"));
  }

  // The viewport x of the start edge of the block that lays out an
  // element's text: where its tab stops are counted from.
  _blockStartOf(element) {
    let block = element;
    while (block.parentElement && block !== this.document.body) {
      const display = this._displayOf(block);
      if (display !== "inline" && display !== "contents") break;
      block = block.parentElement;
    }
    const computed = this.window.getComputedStyle(block);
    const rect = block.getBoundingClientRect();
    if (!computed) return rect.left;
    return rect.left + (parseFloat(computed.borderLeftWidth) || 0) + (parseFloat(computed.paddingLeft) || 0);
  }

  _displayOf(element) {
    const computed = this.window.getComputedStyle(element);
    return computed ? computed.display : "block";
  }

  _measure(node, start, end) {
    if (!node.isConnected || end > node.data.length) {
      return [];
    }
    this._range.setStart(node, start);
    this._range.setEnd(node, end);
    return Array.from(this._range.getClientRects());
  }

  // The node's line boxes as the browser gives them, or null. A node taken
  // out of the page has none: selecting one without a parent throws, one in
  // a detached tree has no rects (one call fewer per node than asking
  // whether it is connected).
  _clientRectsOf(node) {
    try {
      return this._reads.clientRects(this._range, node);
    } catch {
      return null;
    }
  }
}
