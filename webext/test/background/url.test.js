import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { getURLfromUserInput } from "../../src/background/url.js";

// The same table holds the program's own reading of command-line arguments.
const table = JSON.parse(
  readFileSync(new URL("../../../tests/fixtures/typed_addresses.json", import.meta.url), "utf8"),
);

test("user input becomes an address or a search", () => {
  for (const c of table.cases) {
    const expected = "address" in c ? c.address : table.searchBase + c.search;
    assert.equal(getURLfromUserInput(c.input, table.searchBase), expected, c.input);
  }
});
