import test from "node:test";
import assert from "node:assert/strict";
import { BackgroundDimensions, browserWindowSize } from "../../src/background/dimensions.js";
import { fakeTerminal, installFakeBrowser, settle } from "./fakes.js";

test("window size follows the terminal and the character cell", () => {
  const cases = [
    [{ width: 80, height: 24 }, { width: 9, height: 20 }, { width: 720, height: 500 }],
    [{ width: 100, height: 30 }, { width: 9, height: 20 }, { width: 900, height: 620 }],
    [{ width: 3, height: 4 }, { width: 8.5, height: 10.25 }, { width: 26, height: 51 }],
    [{ width: 80 }, { width: 9, height: 20 }, null],
    [{ width: 80, height: 24 }, {}, null],
  ];
  for (const [tty, char, expected] of cases) {
    assert.deepEqual(browserWindowSize(tty, char, 3), expected, JSON.stringify([tty, char]));
  }
});

test("a changed character cell resizes the window once", async () => {
  const browser = installFakeBrowser();
  const dimensions = new BackgroundDimensions();
  dimensions.terminal = fakeTerminal();
  dimensions.setTTYSize(80, 24);
  await dimensions.resizeBrowserWindow();
  assert.match(dimensions.terminal.sent[0], /^Not resizing browser window/);

  dimensions.setCharValues({ width: 9, height: 20 });
  await settle();
  dimensions.setCharValues({ width: 9, height: 20 });
  await settle();
  const updates = browser.calls.filter((c) => c[0] === "windows.update");
  assert.deepEqual(updates, [["windows.update", 1, { width: 720, height: 500, focused: false }]]);
  assert.ok(dimensions.terminal.sent.includes("Resizing browser window successful (720x500)"));
});

test("the HTTP service's window size comes from the configuration", () => {
  const dimensions = new BackgroundDimensions();
  dimensions.setConfig({ "http-server": { columns: 100, rows: 30 } });
  assert.deepEqual(dimensions.raw_text_tty_size, { width: 100, height: 30 });
});
