// Turns the page's text into the terminal's grid of characters. The browser
// does the layout: the forced stylesheet gives every character the same
// 9 x 20 DOM-pixel cell, so for each text node we ask where its line boxes
// landed, walk each box one character width at a time and snap every
// character to the nearest cell. Colours (and, optionally, whether a
// character can be seen at all) come from the graphics builder's two
// captures. The grid feeds text frames, the HTTP service's raw text
// (serialise_mixin.js) and the mapping of clicks onto page positions.
import { mixins, snap } from "../utils/index.js";
import CommonMixin from "./common_mixin.js";
import SerialiseMixin from "./serialise_mixin.js";
import TTYGrid from "./tty_grid.js";
import TTYCell from "./tty_cell.js";
import { CHAR_WIDTH, CHAR_HEIGHT, MEASURING_BOX_ID } from "./dimensions.js";
import { TextBoxes, frontElements } from "./text_boxes.js";

// Whitespace as the browser collapses it in normal flow. A no-break space is
// not collapsed, so it is not in this set.
const COLLAPSIBLE_RUN = /[\t\n\r ]+/g;
const WHITESPACE = /\s/;

export function normaliseWhitespace(text) {
  return text.replace(COLLAPSIBLE_RUN, " ");
}

// The first text node of an element usually begins or ends at a collapsed
// space that the browser does not draw.
export function trimFirstNode(text) {
  let result = text;
  if (result.startsWith(" ")) result = result.slice(1);
  if (result.endsWith(" ")) result = result.slice(0, -1);
  return result;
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

// Places one text node's characters along its line boxes.
//   text        the node's text, already normalised (and trimmed when it is
//               its parent's first node)
//   boxes       its client rects, viewport coordinates, in browser order
//   scroll      { x, y }: the window's scroll offset
//   viewportSub the sub-frame in viewport coordinates
//   previousBox the last line box of this build in absolute DOM px, or null
// Returns the characters to add, and the new previous box. Boxes outside the
// sub-frame consume their characters without adding any, so the lines that
// follow stay in step with the text.
export function layoutTextNode({ text, boxes, scroll, viewportSub, previousBox }) {
  const placed = [];
  let index = 0;
  let previous = previousBox;
  for (const box of boxes) {
    const inside = overlaps(box, viewportSub);
    const left = box.left + scroll.x;
    const top = box.top + scroll.y;
    const column = snap(left / CHAR_WIDTH);
    const row = snap(top / CHAR_HEIGHT);
    const widthInCells = snap(box.width / CHAR_WIDTH);
    const dom = { x: left, y: top };
    const grid = { x: column, y: row };
    // The space at which the browser broke the line has no width in any
    // box: skip it without moving. A new line may also start a line or more
    // higher up than the last one: the next column of multi-column text.
    const current = index < text.length ? text[index] : "";
    const newLine = previous && (top > previous.top || top <= previous.top - CHAR_HEIGHT);
    if (newLine && current !== "" && WHITESPACE.test(current)) {
      index += 1;
    }
    for (let i = 0; i < widthInCells; i++) {
      if (inside) {
        placed.push({
          rune: index < text.length ? text[index] : "",
          tty_coords: { x: grid.x, y: grid.y },
          dom_coords: { x: dom.x, y: dom.y },
        });
      }
      index += 1;
      dom.x += CHAR_WIDTH;
      grid.x += 1;
    }
    previous = { left, top, width: box.width };
  }
  return { placed, previousBox: previous };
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
  // 6. place them; 7. hand over.
  buildFormattedText(callback) {
    this._resetBuild();
    this._setViewportSubFrame();
    this.graphics_builder.getOnOffScreenshots(() => {
      this.dimensions.update();
      this._boxes = new TextBoxes(this.window, { keepSideways: Boolean(this._raw_mode_type) });
      if (this._raw_mode_type) {
        // The HTTP service's text covers the whole page as it stands after
        // the render delay, not as it was measured at load: a page still
        // growing then would lose its end.
        this.dimensions.setSubFrameDimensions("raw_text");
        this._setViewportSubFrame();
      }
      this.timeIt("tree walker", () => this._getRelevantTextNodes());
      this.timeIt("position text nodes", () => this._positionTextNodes());
      callback();
    });
  }

  _resetBuild() {
    this.tty_grid.clear();
    this._text_nodes = [];
    this._parse_started_elements = new Set();
    this._previous_line_box = null;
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

  _getRelevantTextNodes() {
    const body = this.document.body;
    this._text_nodes = [];
    if (!body) {
      return;
    }
    const walker = this.document.createTreeWalker(body, this.window.NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode())) {
      const parent = node.parentElement;
      // Our own measuring box is invisible; its "M" is not page text.
      if (!parent || parent.id === MEASURING_BOX_ID) {
        continue;
      }
      if (!hasVisibleText(node.data)) {
        continue;
      }
      if (!overlaps(parent.getBoundingClientRect(), this._viewport_sub)) {
        continue;
      }
      this._text_nodes.push(node);
    }
  }

  _positionTextNodes() {
    // Justified text widens the gaps between words by parts of a cell. The
    // captures of this build are already taken, so only later builds see it.
    // Every write comes before any read: a style change between two reads
    // forces a new layout of the whole page, once per text node otherwise.
    for (const node of this._text_nodes) {
      const parent = node.parentElement;
      if (parent && parent.style) parent.style.textAlign = "left";
    }
    this._boxes.prepare(this._text_nodes, frontElements(this.document));
    for (const node of this._text_nodes) {
      this._positionTextNode(node);
    }
  }

  _positionTextNode(node) {
    const parent = node.parentElement;
    if (!parent) {
      return;
    }
    let text = normaliseWhitespace(node.data);
    if (!this._parse_started_elements.has(parent)) {
      this._parse_started_elements.add(parent);
      text = trimFirstNode(text);
    }
    const boxes = this._lineBoxes(node);
    const { placed, previousBox } = layoutTextNode({
      text,
      boxes,
      scroll: { x: this.window.scrollX, y: this.window.scrollY },
      viewportSub: this._viewport_sub,
      previousBox: this._previous_line_box,
    });
    this._previous_line_box = previousBox;
    // Text that the browser clips, or that a fixed or sticky box covers, is
    // not seen: it must not land on the text around it.
    const shows = this._boxes.testFor(parent);
    for (const character of placed) {
      if (shows && !shows(character.dom_coords.x, character.dom_coords.y)) continue;
      this.tty_grid.addCell(new TTYCell({ ...character, parent_element: parent }));
    }
  }

  _lineBoxes(node) {
    if (!node.isConnected) {
      return [];
    }
    this._range.selectNode(node);
    return Array.from(this._range.getClientRects());
  }
}
