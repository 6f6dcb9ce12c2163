// One character of the page placed on the terminal grid, as an object: what
// the placing hands to the grid for the text that takes the general way,
// and what the grid makes on demand for a caller that wants one cell (a
// click). The grid itself keeps its cells in flat arrays (tty_grid.js).
//
// The positions are numbers of the cell itself, not objects of their own;
// `tty_coords` and `dom_coords` read (and the first also sets) them as
// {x, y} pairs.

export default class TTYCell {
  // Arguments in place of one object of fields: one object a character
  // instead of two.
  constructor(rune, cells, column, row, x, y, parent_element = undefined) {
    // The character drawn in this cell: one UTF-16 code unit (half of a
    // pair outside the Basic Multilingual Plane), with any zero-width marks
    // that follow it. A wide character is drawn over this cell and the next
    // one, which stays empty.
    this.rune = rune;
    // The cells the character covers: 2 for a wide one.
    this.cells = cells;
    // Column and cell row, absolute on the page grid.
    this.tty_x = column;
    this.tty_y = row;
    // The character's top-left corner in absolute DOM px, before snapping.
    this.dom_x = x;
    this.dom_y = y;
    this.parent_element = parent_element;
    // tty_y x the page grid's width + tty_x, and the sampled colours: set
    // on a cell that the grid hands out.
    this.index = undefined;
    this.fg_colour = undefined;
    this.bg_colour = undefined;
  }

  // A copy: changing it moves nothing.
  get tty_coords() {
    return { x: this.tty_x, y: this.tty_y };
  }

  set tty_coords({ x, y }) {
    this.tty_x = x;
    this.tty_y = y;
  }

  get dom_coords() {
    return { x: this.dom_x, y: this.dom_y };
  }

  // Whether the element that holds the character is the topmost one at its
  // position.
  isHighestLayer(win = globalThis.window) {
    return isTopmostAt(win, this.dom_x, this.dom_y, this.parent_element);
  }
}

// Whether `element` is the topmost element at absolute DOM (`x`, `y`) of
// `win`. The browser answers in viewport coordinates.
export function isTopmostAt(win, x, y, element) {
  return win.document.elementFromPoint(x - win.scrollX, y - win.scrollY) === element;
}
