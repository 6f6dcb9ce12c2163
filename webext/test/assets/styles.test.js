// The rendering stylesheet, read by a real CSS parser: the rules, their
// order, their declarations and which of them are important. How they win
// over a page's own styles is measured in Firefox (test/e2e).
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";

const cssText = readFileSync(new URL("../../assets/styles.css", import.meta.url), "utf8");

function parse(css) {
  const dom = new JSDOM(`<!doctype html><style>${css}</style>`);
  return [...dom.window.document.styleSheets[0].cssRules];
}

function declarations(rule) {
  const result = {};
  for (let i = 0; i < rule.style.length; i++) {
    const name = rule.style[i];
    result[name] = [rule.style.getPropertyValue(name).trim(), rule.style.getPropertyPriority(name)];
  }
  return result;
}

const important = (value) => [value, "important"];
const plain = (value) => [value, ""];

const expected = [
  {
    at: "font-face",
    declarations: {
      "font-family": plain("'DadedIvavIdir'"),
      src: plain("url('/assets/DadedIvavIdir.ttf') format('truetype')"),
    },
  },
  {
    at: "font-face",
    declarations: {
      "font-family": plain("'RovovEzed'"),
      src: plain("url('/assets/RovovEzed.ttf') format('truetype')"),
    },
  },
  {
    selector: "html *",
    declarations: {
      "font-size": important("15px"),
      "line-height": important("20px"),
      "letter-spacing": important("0px"),
      "font-style": important("normal"),
      "font-weight": important("normal"),
      "font-family": important("'DadedIvavIdir'"),
      hyphens: important("manual"),
      "text-justify": important("none"),
      "content-visibility": important("visible"),
    },
  },
  { selector: "a", declarations: { "text-decoration": important("none") } },
  {
    selector: ".vantle-hide-text, .vantle-hide-text *",
    declarations: { "font-family": important("'RovovEzed'") },
  },
  {
    selector: ".vantle-show-text, .vantle-show-text *",
    declarations: { "font-family": important("'DadedIvavIdir'") },
  },
  { selector: "sup, sub", declarations: { "vertical-align": important("baseline") } },
  { selector: "input, textarea", declarations: { color: important("transparent") } },
  { selector: "#js-gdpr-consent-banner", declarations: { display: plain("none") } },
];

// Quotes may come back single or double depending on the parser.
const normalise = (value) => value.replace(/"/g, "'").replace(/\s+/g, " ");

describe("rendering stylesheet", () => {
  const rules = parse(cssText);

  test("has exactly the rules, in order", () => {
    assert.equal(rules.length, expected.length);
  });

  expected.forEach((want, i) => {
    test(`rule ${i + 1}: ${want.selector ?? "@" + want.at}`, () => {
      const rule = rules[i];
      assert.ok(rule, "rule missing");
      if (want.at) {
        assert.match(rule.cssText, new RegExp(`^@${want.at}\\b`));
      } else {
        assert.equal(rule.selectorText.replace(/\s*,\s*/g, ", "), want.selector);
      }
      const got = declarations(rule);
      const normalised = Object.fromEntries(
        Object.entries(got).map(([name, [value, priority]]) => [name, [normalise(value), priority]]),
      );
      assert.deepEqual(normalised, want.declarations);
    });
  });
});
