import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  mixins,
  snap,
  ensureEven,
  rebuildArgsToSingleArg,
  uuidv4,
} from "../../src/utils/index.js";

describe("snap", () => {
  const cases = [
    [2.5, 3],
    [-2.5, -2],
    [2.4999, 2],
    [-2.5001, -3],
    [0.5, 1],
    [-0.5, 0],
    [-0.2, 0],
    [7, 7],
    [123.4, 123],
    [1e9 + 0.5, 1e9 + 1],
  ];
  for (const [input, expected] of cases) {
    test(`${input} gives ${expected}`, () => {
      const got = snap(input);
      assert.ok(Number.isInteger(got), `${got} is not an integer`);
      // Object.is tells -0 from 0: a -0 would print as "0" but compare oddly.
      assert.ok(Object.is(got, expected), `got ${got}`);
    });
  }
});

describe("ensureEven", () => {
  const cases = [
    [123.4, 124],
    [7, 8],
    [8, 8],
    [0, 0],
    [0.4, 0],
    [0.5, 2],
    [1.5, 2],
    [2.5, 4],
    [-3, -2],
    [-2.5, -2],
    [-1, 0],
  ];
  for (const [input, expected] of cases) {
    test(`${input} gives ${expected}`, () => {
      const got = ensureEven(input);
      assert.ok(Object.is(got, expected), `got ${got}`);
      assert.ok(got % 2 === 0);
    });
  }
});

describe("rebuildArgsToSingleArg", () => {
  const cases = [
    { pieces: ["/new_tab", "https://a.test/?q=1", "2"], joined: "https://a.test/?q=1,2" },
    { pieces: ["/input_box", "", "", ""], joined: ",," },
    { pieces: ["/raw_text", '{"a":1', '"b":2}'], joined: '{"a":1,"b":2}' },
    { pieces: ["/only_command"], joined: "" },
    { pieces: ["/x", "single"], joined: "single" },
  ];
  for (const { pieces, joined } of cases) {
    test(JSON.stringify(pieces), () => {
      assert.equal(rebuildArgsToSingleArg(pieces), joined);
    });
  }

  test("undoes a comma split of any text", () => {
    const text = "/stdin,a,,b,c,";
    const pieces = text.split(",");
    assert.equal(`${pieces[0]},${rebuildArgsToSingleArg(pieces)}`, text);
  });
});

describe("uuidv4", () => {
  const form = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  test("has the version 4 form in lower case", () => {
    for (let i = 0; i < 2000; i++) {
      const id = uuidv4();
      assert.match(id, form);
    }
  });

  test("uses every digit where the form allows it", () => {
    // A fault such as a digit range of 0 to 14, or a fixed variant digit,
    // shows up as a value never seen over many draws.
    const seenX = new Set();
    const seenY = new Set();
    for (let i = 0; i < 2000; i++) {
      const id = uuidv4();
      for (const c of id.slice(0, 8)) seenX.add(c);
      seenY.add(id[19]);
    }
    assert.equal(seenX.size, 16);
    assert.deepEqual([...seenY].sort(), ["8", "9", "a", "b"]);
  });

  test("differs between calls", () => {
    const ids = new Set(Array.from({ length: 1000 }, () => uuidv4()));
    assert.equal(ids.size, 1000);
  });
});

describe("mixins", () => {
  const order = [];
  const First = (base) =>
    class extends base {
      constructor(...args) {
        super(...args);
        order.push("First");
      }
      who() {
        return "first";
      }
      firstOnly() {
        return 1;
      }
    };
  const Second = (base) =>
    class extends base {
      constructor(...args) {
        super(...args);
        order.push("Second");
      }
      who() {
        return `second>${super.who()}`;
      }
    };

  test("applies left to right, later mixins overriding earlier ones", () => {
    order.length = 0;
    class Composed extends mixins(First, Second) {}
    const value = new Composed();
    assert.equal(value.who(), "second>first");
    assert.equal(value.firstOnly(), 1);
    assert.deepEqual(order, ["First", "Second"]);
  });

  test("with no mixins gives an empty class", () => {
    const Empty = mixins();
    assert.equal(typeof Empty, "function");
    assert.deepEqual(Object.getOwnPropertyNames(Empty.prototype), ["constructor"]);
    assert.ok(new Empty() instanceof Empty);
  });

  test("gives a fresh base each time", () => {
    const A = mixins(First);
    const B = mixins(First);
    assert.notEqual(A, B);
    A.prototype.extra = 1;
    assert.equal(new B().extra, undefined);
  });
});
