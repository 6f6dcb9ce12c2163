import assert from "node:assert/strict";
import { test } from "node:test";
import { BackgroundManager } from "../../src/background/manager.js";
import { fakeTerminal, installFakeBrowser, settle } from "./fakes.js";

// A manager after the interfacer's "/config": a dump, or the HTTP service.
function setUp({ dump = "plain", firstTab = { id: 1, url: "about:blank" } } = {}) {
  const browser = installFakeBrowser({ windows: [{ id: 1, tabs: firstTab ? [firstTab] : [] }] });
  browser.runtime = { getURL: (path) => "moz-extension://0a1b/" + path };
  const manager = new BackgroundManager({ start: false });
  // Short limits, so no timer of a test outlives it for long.
  manager.raw_text_tab_timeout_ms = 50;
  manager.raw_text_pool.reset_limit_ms = 10;
  manager.terminal = fakeTerminal();
  manager.dimensions.terminal = manager.terminal;
  const config = { "http-server-mode": true, dump, "http-server": { columns: 100, rows: 30 } };
  manager.handleTerminalMessage("/config," + JSON.stringify(config));
  return { browser, manager };
}

test("a dump reaches the user's own local addresses and serves its first page in the browser's first tab", async () => {
  const { browser, manager } = setUp();
  assert.equal(manager._isGuarded({ url: "http://127.0.0.1:8000/", tabId: 1 }), false);
  manager.handleTerminalMessage("/raw_text_request,REQ-1,PLAIN,http://127.0.0.1:8000/page.html");
  for (let i = 0; i < 5; i++) await settle();
  assert.ok(!browser.calls.some(([name]) => name === "windows.create"), "no window opened");
  assert.deepEqual(
    browser.calls.find(([name]) => name === "tabs.update"),
    ["tabs.update", 1, { url: "http://127.0.0.1:8000/page.html" }],
  );
  assert.equal(manager.tabs[1].request_id, "REQ-1");
  assert.equal(manager.tabs[1].raw_text_mode_type, "plain");
});

test("a first tab that shows a page of its own is left alone", async () => {
  const { browser, manager } = setUp({ firstTab: { id: 1, url: "https://www.mozilla.org/privacy/firefox/" } });
  manager.handleTerminalMessage("/raw_text_request,REQ-1,PLAIN,http://127.0.0.1:8000/");
  for (let i = 0; i < 5; i++) await settle();
  assert.ok(browser.calls.some(([name]) => name === "windows.create"));
  assert.ok(!browser.calls.some(([name, id]) => name === "tabs.update" && id === 1));
});
