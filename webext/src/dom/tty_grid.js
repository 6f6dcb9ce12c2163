// The page's text as a sparse grid of cells, indexed by cell row x the
// page grid's width + column. It holds the result of the latest text build
// only: the text builder empties it at the start of every build.
//
// A build stores a cell per character, tens of thousands on a long page,
// and keeps them until the next build. Kept as one object each, they were
// most of what the collector carried out of a build's young objects; so a
// cell is a slot in flat arrays instead (its rune in one array, its numbers
// in typed ones), and a grid is a dozen objects however much text it holds.
// Readers go through the slot of a cell (`slotAt`); the rare caller that
// wants a cell as an object (a click) gets a `TTYCell` made on demand
// (`cellAt`).
import { snap } from "../utils/index.js";
import { configFlag } from "./common_mixin.js";
import TTYCell, { isTopmostAt } from "./tty_cell.js";

// Colours are sampled half a cell across and down from a character's
// top-left corner: inside its block in the with-text capture, clear of the
// anti-aliased edges.
const MIDDLE_OF_EM = 0.5;
const MAX_RESERVED = 1 << 20;
const FIRST_ROOM = 1024;
// A colour component that could not be sampled, and a cell whose colours
// were not sampled at all (the text service's).
const NO_SAMPLE = -1;
const NOT_SAMPLED = -2;
// Six components a slot: foreground red, green, blue, then background.
const COMPONENTS = 6;

function component(value) {
  return typeof value === "number" ? value : NO_SAMPLE;
}

// `at`: the slot's first component of the colour, `NOT_SAMPLED` at
// `first` where the slot has none.
function colourOf(colours, first, at) {
  if (colours[first] === NOT_SAMPLED) return undefined;
  const part = (k) => (colours[at + k] === NO_SAMPLE ? undefined : colours[at + k]);
  return [part(0), part(1), part(2)];
}

// A typed array of `Type` with room for `room` entries, the first `keep`
// of `array` in them.
function resized(Type, array, room, keep) {
  const out = new Type(room);
  if (keep > 0) out.set(array.subarray(0, keep));
  return out;
}

export default class TTYGrid {
  constructor(dimensions, graphics_builder, config) {
    this.dimensions = dimensions;
    this.graphics_builder = graphics_builder;
    this.config = config;
    // Cells right of the page grid, by cell row and then column (each the
    // cell's slot), kept only when `keep_overflow` is set (the HTTP
    // service's text): in the grid they would land in the next row.
    this.overflow = [];
    this.keep_overflow = false;
    // Whether cells get their colours. Text frames send them; the HTTP
    // service's text does not use them, only the visibility test does.
    this.sample_colours = true;
    this._middle_of_em = MIDDLE_OF_EM;
    this._room = 0;
    this.clear();
  }

  clear() {
    // Per slot, `count` of them in use; filled in the order cells arrive.
    //   runes      the character drawn: one UTF-16 code unit (half of a
    //              pair outside the Basic Multilingual Plane), with any
    //              zero-width marks that follow it
    //   widths     the cells it covers: 2 for a wide character, whose
    //              second cell stays empty
    //   columns, cell_rows  absolute on the page grid
    //   dom_x, dom_y   its top-left corner in absolute DOM px, before snapping
    //   parent_ids     index into `parents` of the element that holds it (-1: none)
    //   colours    `COMPONENTS` a slot, `NO_SAMPLE` where a component could
    //              not be sampled; the first `NOT_SAMPLED` (and the rest
    //              unset) where none was
    this.count = 0;
    this.runes = [];
    this.parents = [];
    this._resize(0);
    // Cell index -> slot + 1 (0: no cell) for indices from `_dense_from`,
    // `_dense.length` of them (`reserve`); other indices are in `_sparse`.
    this._dense = new Int32Array(0);
    this._dense_from = 0;
    this._sparse = new Map();
    this._last_parent = undefined;
    this._last_parent_id = -1;
    this.overflow = [];
    this._readSettings();
  }

  // Room for `room` slots, keeping the first `count`.
  _resize(room) {
    this._room = room;
    this.widths = resized(Int32Array, this.widths, room, this.count);
    this.columns = resized(Int32Array, this.columns, room, this.count);
    this.cell_rows = resized(Int32Array, this.cell_rows, room, this.count);
    this.dom_x = resized(Float64Array, this.dom_x, room, this.count);
    this.dom_y = resized(Float64Array, this.dom_y, room, this.count);
    this.parent_ids = resized(Int32Array, this.parent_ids, room, this.count);
    this.colours = resized(Int16Array, this.colours, room * COMPONENTS, this.count * COMPONENTS);
  }

  // Makes room for `count` cells before a build stores them, so that the
  // arrays are not grown and copied on the way (the text's length serves:
  // most characters take one cell). Past `MAX_RESERVED` they grow as
  // needed.
  expect(count) {
    if (Number.isInteger(count) && count > this._room && count <= MAX_RESERVED) this._resize(count);
  }

  // Makes room to look up `count` cells from index `from` without a table
  // search, before a build that fills them (the HTTP service's whole page,
  // the terminal's sub-frame). Past `MAX_RESERVED` cells the look-ups go
  // to the table.
  reserve(count, from = 0) {
    if (Number.isInteger(count) && count > 0 && count <= MAX_RESERVED && Number.isInteger(from) && from >= 0) {
      const sparse = this._sparse;
      this._dense = new Int32Array(count);
      this._dense_from = from;
      this._sparse = new Map();
      for (const [index, slot] of sparse) this._setSlot(index, slot);
    }
  }

  // How many cell indices `reserve` made room for.
  get reserved() {
    return this._dense.length;
  }

  // Read once per build, not per character: a build stores tens of
  // thousands of cells, and the setting changes only between builds (F6).
  _readSettings() {
    this._drops_unseen = configFlag(this.config, "vantle.use_experimental_text_visibility");
  }

  // The slot of the cell at `index` (row x width + column), or -1.
  slotAt(index) {
    const at = index - this._dense_from;
    if (at >= 0 && at < this._dense.length) return this._dense[at] - 1;
    const slot = this._sparse.get(index);
    return slot === undefined ? -1 : slot;
  }

  _setSlot(index, slot) {
    const at = index - this._dense_from;
    if (at >= 0 && at < this._dense.length) this._dense[at] = slot + 1;
    else this._sparse.set(index, slot);
  }

  // The slots of the cells of row `row` from column `left` up to `right`,
  // into `out` from its start: -1 where there is none, as for a column
  // outside the page grid. One call a row for the loops over every cell of
  // a page (most of them empty).
  rowSlots(row, left, right, out) {
    const width = this.dimensions.frame.width;
    const dense = this._dense;
    const sparse = this._sparse.size > 0;
    const base = row * width;
    for (let column = left, k = 0; column < right; column++, k++) {
      if (!(column >= 0 && column < width && row >= 0)) {
        out[k] = -1;
        continue;
      }
      const at = base + column - this._dense_from;
      if (at >= 0 && at < dense.length) out[k] = dense[at] - 1;
      else out[k] = sparse ? this._sparseSlot(base + column) : -1;
    }
    return out;
  }

  // Whether a cell is stored at (`column`, `row`) of the page grid.
  has(column, row) {
    const width = this.dimensions.frame.width;
    return column >= 0 && column < width && row >= 0 && this.slotAt(row * width + column) >= 0;
  }

  parentOf(slot) {
    const id = this.parent_ids[slot];
    return id < 0 ? undefined : this.parents[id];
  }

  // Component `k` of the slot's foreground colour: undefined where none
  // was sampled.
  fgComponent(slot, k) {
    const first = slot * COMPONENTS;
    const value = this.colours[first] === NOT_SAMPLED ? NOT_SAMPLED : this.colours[first + k];
    return value < 0 ? undefined : value;
  }

  // The cell at (`column`, `row`) of the page grid as an object, or
  // undefined: made for each call, and changing it changes nothing here.
  cellAt(column, row) {
    const width = this.dimensions.frame.width;
    if (!(column >= 0 && column < width && row >= 0)) {
      return undefined;
    }
    const index = row * width + column;
    const slot = this.slotAt(index);
    return slot < 0 ? undefined : this._view(slot, index);
  }

  // Every cell as an object, at its index (holes between): for checks and
  // diagnostics, not for a build's path.
  cellViews() {
    const views = [];
    const width = this.dimensions.frame.width;
    for (let slot = 0; slot < this.count; slot++) {
      const index = this.cell_rows[slot] * width + this.columns[slot];
      if (this.columns[slot] < width && this.slotAt(index) === slot) views[index] = this._view(slot, index);
    }
    return views;
  }

  _view(slot, index) {
    const cell = new TTYCell(
      this.runes[slot],
      this.widths[slot],
      this.columns[slot],
      this.cell_rows[slot],
      this.dom_x[slot],
      this.dom_y[slot],
      this.parentOf(slot),
    );
    cell.index = index;
    cell.fg_colour = colourOf(this.colours, slot * COMPONENTS, slot * COMPONENTS);
    cell.bg_colour = colourOf(this.colours, slot * COMPONENTS, slot * COMPONENTS + 3);
    return cell;
  }

  // A placed character (a `TTYCell`) into the grid; see `add`.
  addCell(cell) {
    return this.add(cell.rune, cell.cells, cell.tty_x, cell.tty_y, cell.dom_x, cell.dom_y, cell.parent_element);
  }

  // Stores a character `cells` wide at (`column`, `row`) of the page grid,
  // drawn with its top-left corner at absolute DOM (`x`, `y`) by `parent`.
  // Returns whether it was stored. Every placed character passes here, in
  // code that runs cold in each new page: one call, the look-up and the
  // store written out in it.
  add(rune, cells, column, row, x, y, parent) {
    const width = this.dimensions.frame.width;
    let index = -1;
    let slot = -1;
    let fg;
    let bg;
    if (column >= 0 && column < width && row >= 0) {
      index = row * width + column;
      if (this.sample_colours || this._drops_unseen) {
        const char = this.dimensions.char;
        const sampleX = snap(x + char.width * this._middle_of_em);
        const sampleY = snap(y + char.height * this._middle_of_em);
        fg = this.graphics_builder.getUnscaledFGPixelAt(sampleX, sampleY);
        bg = this.graphics_builder.getUnscaledBGPixelAt(sampleX, sampleY);
        // Showing the text did not change the pixel: something covers it,
        // or it is drawn in its own background colour. Either way nobody
        // can read it.
        if (this._drops_unseen && fg[0] === bg[0] && fg[1] === bg[1] && fg[2] === bg[2]) {
          return false;
        }
      }
      const at = index - this._dense_from;
      slot = at >= 0 && at < this._dense.length ? this._dense[at] - 1 : this._sparseSlot(index);
      // Only collisions ask for the topmost element: asking for every
      // character costs tens of milliseconds on an ordinary page.
      if (slot >= 0 && !isTopmostAt(this.dimensions.window, x, y, parent)) {
        return false;
      }
    } else if (this.keep_overflow && column >= width && row >= 0) {
      // Right of the page grid. The first character at a spot stays: there
      // is no capture out here to tell which one is on top.
      const line = this.overflow[row] || (this.overflow[row] = []);
      if (line[column] !== undefined) return false;
      line[column] = this.count;
    } else {
      // A column outside the page grid would land in a neighbouring row
      // (text in a clipped, horizontally scrolled strip, or left of the
      // page).
      return false;
    }
    if (slot < 0) {
      slot = this.count;
      if (slot === this._room) this._resize(Math.max(FIRST_ROOM, slot * 2));
      this.count = slot + 1;
      if (index >= 0) {
        const at = index - this._dense_from;
        if (at >= 0 && at < this._dense.length) this._dense[at] = slot + 1;
        else this._sparse.set(index, slot);
      }
    }
    this.runes[slot] = rune;
    this.widths[slot] = cells;
    this.columns[slot] = column;
    this.cell_rows[slot] = row;
    this.dom_x[slot] = x;
    this.dom_y[slot] = y;
    // The characters of one text node come one after another, so one
    // comparison finds most parents; a parent met again later gets a
    // second entry, which costs nothing but the entry.
    if (parent === undefined) {
      this.parent_ids[slot] = -1;
    } else {
      if (parent !== this._last_parent) {
        this._last_parent = parent;
        this._last_parent_id = this.parents.length;
        this.parents.push(parent);
      }
      this.parent_ids[slot] = this._last_parent_id;
    }
    const colours = this.colours;
    const c = slot * COMPONENTS;
    if (fg === undefined) {
      colours[c] = NOT_SAMPLED;
    } else {
      colours[c] = component(fg[0]);
      colours[c + 1] = component(fg[1]);
      colours[c + 2] = component(fg[2]);
      colours[c + 3] = component(bg[0]);
      colours[c + 4] = component(bg[1]);
      colours[c + 5] = component(bg[2]);
    }
    return true;
  }

  _sparseSlot(index) {
    const slot = this._sparse.get(index);
    return slot === undefined ? -1 : slot;
  }
}
