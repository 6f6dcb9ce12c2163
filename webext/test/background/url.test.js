import test from "node:test";
import assert from "node:assert/strict";
import { getURLfromUserInput } from "../../src/background/url.js";

const SEARCH = "https://search.example/?q=";

test("user input becomes an address or a search", () => {
  const cases = [
    ["example.com", "http://example.com"],
    ["https://example.com/a.b", "https://example.com/a.b"],
    ["http://localhost:8080", "http://localhost:8080"],
    ["localhost:8080", SEARCH + "localhost:8080"],
    ["two words", SEARCH + "two words"],
    ["what is 1.5 kg", SEARCH + "what is 1.5 kg"],
    ["file://host/path", "http://file://host/path"],
    ["view-source:http://example.com/", "view-source:http://example.com/"],
    ["a,b.c", "http://a,b.c"],
    ["http://[::1]:8089/", "http://[::1]:8089/"],
    ["[fe80::1]", "http://[fe80::1]"],
    ["https://[2001:db8::5]/a/b?c", "https://[2001:db8::5]/a/b?c"],
    ["[not an address]", SEARCH + "[not an address]"],
  ];
  for (const [input, expected] of cases) {
    assert.equal(getURLfromUserInput(input, SEARCH), expected, input);
  }
});
