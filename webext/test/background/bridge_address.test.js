import test from "node:test";
import assert from "node:assert/strict";
import {
  BRIDGE_FILE,
  DEFAULT_TERMINAL_URL,
  readTerminalURL,
  terminalURLFromBridgeFile,
} from "../../src/background/bridge_address.js";

test("the bridge file's port gives the address; anything else none", () => {
  const cases = [
    ['{"port":40123}', "ws://127.0.0.1:40123"],
    ['{"port":1}', "ws://127.0.0.1:1"],
    ['{"port":65535}', "ws://127.0.0.1:65535"],
    ['{"port":0}', null],
    ['{"port":65536}', null],
    ['{"port":"4000"}', null],
    ['{"port":40.5}', null],
    ["[40123]", null],
    ["null", null],
    ["", null],
    ["{port: 1}", null],
  ];
  for (const [text, expected] of cases) assert.equal(terminalURLFromBridgeFile(text), expected, text);
});

test("the file is read from the extension's own files, with the default when it is missing", async () => {
  const asked = [];
  const getURL = (path) => {
    asked.push(path);
    return "moz-extension://id/" + path;
  };
  const found = await readTerminalURL({
    getURL,
    fetchFn: async (url) => ({ text: async () => (url.endsWith(BRIDGE_FILE) ? '{"port":41000}' : "") }),
  });
  assert.equal(found, "ws://127.0.0.1:41000");
  assert.deepEqual(asked, [BRIDGE_FILE]);

  const notes = [];
  const missing = await readTerminalURL({
    getURL,
    fetchFn: async () => {
      throw new TypeError("NetworkError when attempting to fetch resource.");
    },
    log: (note) => notes.push(note),
  });
  assert.equal(missing, DEFAULT_TERMINAL_URL);
  assert.match(notes[0], /NetworkError/);

  const unusable = await readTerminalURL({ getURL, fetchFn: async () => ({ text: async () => '{"port":0}' }) });
  assert.equal(unusable, DEFAULT_TERMINAL_URL);
});
