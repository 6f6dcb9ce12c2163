import test from "node:test";
import assert from "node:assert/strict";
import { BackgroundManager } from "../../src/background/manager.js";
import { BLANK_URL } from "../../src/background/raw_text_pool.js";
import { fakeChannel, fakeTerminal, installFakeBrowser, settle } from "./fakes.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function service() {
  const browser = installFakeBrowser({ windows: [{ id: 1, tabs: [{ id: 1 }] }] });
  const manager = new BackgroundManager({ start: false });
  manager.terminal = fakeTerminal();
  manager._is_raw_text_mode = true;
  manager.config = { "http-server-mode": true };
  return { browser, manager };
}

// The page the browser loads in tab `id` connects with a channel of its own.
function pageConnects(manager, id) {
  const channel = fakeChannel(id);
  manager._onChannelOpen(channel);
  clearInterval(manager._frame_loop);
  return channel;
}

function repliesTo(manager) {
  return manager.terminal.sent
    .filter((m) => m.startsWith("/raw_text,"))
    .map((m) => {
      const reply = JSON.parse(m.slice("/raw_text,".length));
      return [reply.request_id, JSON.parse(reply.json).body];
    });
}

test("a pooled tab serves one request after another, each page answering only its own", async () => {
  const { browser, manager } = service();
  manager.dimensions.setTTYSize(100, 30);
  manager.dimensions.assumeGridCell();
  await manager.raw_text_pool.warm(1);
  const [created] = browser.calls;
  assert.deepEqual(created, ["windows.create", { url: BLANK_URL, focused: false, width: 900, height: 620 }]);
  const id = 100;

  manager.handleTerminalMessage("/raw_text_request,R1,PLAIN,http://one.test/");
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: "http://one.test/" }]);
  const first = pageConnects(manager, id);
  assert.match(first.posted.find((m) => m.startsWith("/config,")), /"http_server_mode_type":"raw_text_plain"/);
  first.receive('/raw_text,{"body":"page one"}');
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: BLANK_URL }], "reset, not closed");
  // A second reply of the same page has no request left to answer.
  first.receive('/raw_text,{"body":"page one again"}');

  // The next request waits for the tab on its way back rather than open one.
  manager.handleTerminalMessage("/raw_text_request,R2,PLAIN,http://two.test/");
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: BLANK_URL }]);
  manager.raw_text_pool.onTabUpdated(id, { status: "complete" }, { url: BLANK_URL });
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: "http://two.test/" }]);
  // The old page of this tab, still there until the new one connects.
  first.receive('/raw_text,{"body":"page one, late"}');
  const second = pageConnects(manager, id);
  first.receive('/raw_text,{"body":"page one, later"}');

  // No tab ready and none on its way: a new one.
  manager.handleTerminalMessage("/raw_text_request,R3,PLAIN,http://three.test/");
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", 101, { url: "http://three.test/" }]);
  pageConnects(manager, 101).receive('/raw_text,{"body":"page three"}');
  second.receive('/raw_text,{"body":"page two"}');
  await settle();

  assert.deepEqual(repliesTo(manager), [
    ["R1", "page one"],
    ["R3", "page three"],
    ["R2", "page two"],
  ]);
  assert.equal(browser.calls.some((c) => c[0] === "tabs.remove"), false);
});

test("a pooled tab that answered is not closed by its old request's time limit", async () => {
  const { browser, manager } = service();
  manager.raw_text_tab_timeout_ms = 60;
  await manager.raw_text_pool.warm(1);
  manager.handleTerminalMessage("/raw_text_request,R1,PLAIN,http://one.test/");
  await settle();
  pageConnects(manager, 100).receive('/raw_text,{"body":"one"}');
  await settle();
  manager.raw_text_pool.onTabUpdated(100, { status: "complete" }, { url: BLANK_URL });
  await sleep(30);
  manager.handleTerminalMessage("/raw_text_request,R2,PLAIN,http://slow.test/");
  await settle();
  // R1's limit passes while the tab serves R2.
  await sleep(45);
  assert.equal(browser.calls.some((c) => c[0] === "tabs.remove"), false, "R2's tab lives on");
  assert.equal(manager.tabs[100].request_id, "R2");
  await sleep(40);
  assert.deepEqual(browser.calls.at(-1), ["tabs.remove", 100], "until R2's own limit");
});

test("tabs that cannot be kept or reset are closed", async () => {
  const { browser, manager } = service();
  manager.raw_text_pool.size = 1;
  manager.raw_text_pool.reset_limit_ms = 10;
  manager.raw_text_pool.release(7);
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", 7, { url: BLANK_URL }]);
  manager.raw_text_pool.release(8);
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.remove", 8], "the pool is full");
  // The browser never reports tab 7 blank.
  await sleep(20);
  assert.deepEqual(browser.calls.at(-1), ["tabs.remove", 7]);
  assert.equal(manager.raw_text_pool.take(), undefined);
});
