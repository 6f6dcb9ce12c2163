import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { nativeFunction, pageReads } from "../../src/dom/page_reads.js";

// Stand-ins for the browser's kinds of object: accessors and methods on
// the prototype, as the content script's view of the page shows them.
class Rect {
  constructor(x, y, width, height) {
    this._v = { x, y, width, height };
  }
  get x() {
    Rect.reads += 1;
    return this._v.x;
  }
  get y() {
    return this._v.y;
  }
  get width() {
    return this._v.width;
  }
  get height() {
    return this._v.height;
  }
}
Rect.reads = 0;

class RectList {
  constructor(rects) {
    this._rects = rects;
  }
  get length() {
    return this._rects.length;
  }
  item(index) {
    return this._rects[index] || null;
  }
}

class Range {
  selectNode(node) {
    this.node = node;
  }
  getClientRects() {
    return new RectList(this.node.boxes);
  }
}

describe("the page's readers", () => {
  test("the function behind a property is found on the prototypes, and only a function counts", () => {
    const rect = new Rect(1, 2, 3, 4);
    assert.equal(nativeFunction(rect, "x"), Object.getOwnPropertyDescriptor(Rect.prototype, "x").get);
    assert.equal(nativeFunction(new RectList([]), "item", "value"), RectList.prototype.item);
    // An own data property (a plain object's, an array's length) has none.
    assert.equal(nativeFunction({ x: 1 }, "x"), undefined);
    assert.equal(nativeFunction([], "length"), undefined);
    assert.equal(nativeFunction(rect, "missing"), undefined);
  });

  // Each case: what a range gives for a node, and the boxes read from it.
  const cases = [
    ["the browser's kinds: accessors and item()", () => new Range(), (boxes) => ({ boxes: boxes.map((b) => new Rect(...b)) })],
    // The tests' stand-in for the browser returns arrays of plain objects.
    [
      "plain arrays of plain objects",
      () => ({
        selectNode(node) {
          this.node = node;
        },
        getClientRects() {
          return this.node.boxes;
        },
      }),
      (boxes) => ({ boxes: boxes.map(([x, y, width, height]) => ({ x, y, width, height })) }),
    ],
  ];
  for (const [name, makeRange, makeNode] of cases) {
    test(`line boxes read from ${name}`, () => {
      const reads = pageReads({});
      const range = makeRange();
      const read = (boxes) => {
        const rects = reads.clientRects(range, makeNode(boxes));
        const out = [];
        for (let i = 0, n = reads.count(rects); i < n; i++) {
          const rect = reads.item(rects, i);
          out.push([reads.left(rect), reads.top(rect), reads.width(rect), reads.height(rect)]);
        }
        return out;
      };
      assert.deepEqual(read([[0, 2.5, 45, 15]]), [[0, 2.5, 45, 15]]);
      assert.deepEqual(read([[9, 2.5, 18, 15], [0, 22.5, 27, 15]]), [[9, 2.5, 18, 15], [0, 22.5, 27, 15]]);
      assert.deepEqual(read([]), []);
    });
  }

  test("the getter is called with the object, and the window's readers are made once", () => {
    const win = { getComputedStyle: (element) => ({ position: element.position }) };
    const reads = pageReads(win);
    assert.equal(pageReads(win), reads);
    assert.equal(reads.style(reads.computedStyle({ position: "sticky" }), "position"), "sticky");
    const before = Rect.reads;
    assert.equal(reads.left(new Rect(7, 0, 0, 0)), 7);
    assert.equal(reads.left(new Rect(8, 0, 0, 0)), 8);
    assert.equal(Rect.reads - before, 2);
  });
});
