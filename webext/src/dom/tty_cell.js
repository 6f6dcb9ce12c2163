// One character of the page placed on the terminal grid.

export default class TTYCell {
  // Arguments in place of one object of fields: a build makes one cell per
  // character of the page.
  constructor(rune, cells, tty_coords, dom_coords, parent_element = undefined) {
    // The character drawn in this cell: one UTF-16 code unit (half of a
    // pair outside the Basic Multilingual Plane), with any zero-width marks
    // that follow it. A wide character is drawn over this cell and the next
    // one, which stays empty.
    this.rune = rune;
    // The cells the character covers: 2 for a wide one.
    this.cells = cells;
    // Column and cell row, absolute on the page grid.
    this.tty_coords = tty_coords;
    // The character's top-left corner in absolute DOM px, before snapping.
    this.dom_coords = dom_coords;
    this.parent_element = parent_element;
    // tty_coords.y x the page grid's width + tty_coords.x; set by the grid.
    this.index = undefined;
    this.fg_colour = undefined;
    this.bg_colour = undefined;
  }

  // Whether the element that holds the character is the topmost one at its
  // position. The browser answers in viewport coordinates.
  isHighestLayer(win = globalThis.window) {
    const element = win.document.elementFromPoint(
      this.dom_coords.x - win.scrollX,
      this.dom_coords.y - win.scrollY,
    );
    return element === this.parent_element;
  }
}
