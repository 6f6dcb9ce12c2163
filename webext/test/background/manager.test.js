import test from "node:test";
import assert from "node:assert/strict";
import { BackgroundManager } from "../../src/background/manager.js";
import { formatLogLine, logGate } from "../../src/background/common_mixin.js";
import { fakeChannel, fakeTerminal, installFakeBrowser, settle } from "./fakes.js";

function managerWithTab() {
  const browser = installFakeBrowser();
  const manager = new BackgroundManager({ start: false });
  manager.terminal = fakeTerminal();
  manager.dimensions.terminal = manager.terminal;
  const tab = manager._acknowledgeTab({ id: 5, active: true, title: "A", url: "http://a.test/" });
  const channel = fakeChannel(5);
  manager._onChannelOpen(channel);
  clearInterval(manager._frame_loop);
  return { browser, manager, tab, channel };
}

test("log lines lose terminal escapes", () => {
  assert.equal(formatLogLine(["\x1b[31mred\x1b[0m text"]), "red text");
  assert.equal(formatLogLine(["cut \x1b["]), "cut ESC");
  assert.equal(formatLogLine(["a", 1, { b: 2 }]), 'a,1,{"b":2}');
});

// Without a debug log the program drops every log line: they are not sent.
test("log lines are sent only while the program keeps a debug log", () => {
  const cases = [
    { name: "no configuration yet", config: undefined, sent: true },
    { name: "--debug", config: { debug: true }, sent: true },
    { name: "no --debug", config: { debug: false }, sent: false },
    { name: "no --debug, as text", config: { debug: "false" }, sent: false },
  ];
  try {
    for (const c of cases) {
      const { manager, tab, channel } = managerWithTab();
      if (c.config) manager.handleTerminalMessage("/config," + JSON.stringify(c.config));
      manager.terminal.sent.length = 0;
      manager.log("background line");
      tab.handleTabMessage('/log,["5","page line"]', channel);
      const lines = manager.terminal.sent.filter((m) => m.includes(" line"));
      assert.equal(lines.length, c.sent ? 2 : 0, c.name);
    }
  } finally {
    logGate.open = true;
  }
});

test("terminal commands for the page are relayed to the current tab", () => {
  const { manager, channel } = managerWithTab();
  channel.posted.length = 0;
  manager.handleTerminalMessage("/tab_command,/scroll_status,0,44");
  manager.handleTerminalMessage('/tab_command,/input_box,{"id":"x","text":"a,b"}');
  manager.handleTerminalMessage('/stdin,{"char":"a","key":256,"mod":0}');
  assert.deepEqual(channel.posted, [
    "/scroll_status,0,44",
    '/input_box,{"id":"x","text":"a,b"}',
    '/stdin,{"char":"a","key":256,"mod":0}',
  ]);
});

test("Alt+U toggles the mobile user agent and still forwards the key", () => {
  const { manager, channel } = managerWithTab();
  manager.config = { mobile_user_agent: "Mobile/1" };
  channel.posted.length = 0;
  manager.handleTerminalMessage('/stdin,{"char":"u","key":256,"mod":4}');
  assert.equal(manager._is_using_mobile_user_agent, true);
  assert.equal(manager.currentTab().status_message, "Mobile user agent active");
  assert.equal(channel.posted.length, 1);
  const headers = manager._userAgentHeaders({ requestHeaders: [{ name: "User-Agent", value: "Desktop" }] });
  assert.deepEqual(headers.requestHeaders, [{ name: "User-Agent", value: "Mobile/1" }]);
  manager.handleTerminalMessage('/stdin,{"char":"u","key":256,"mod":4}');
  assert.equal(manager.currentTab().status_message, "Desktop user agent active");
  assert.deepEqual(manager._userAgentHeaders({ requestHeaders: [] }), {});
});

test("Alt+P sends the screenshot without its data-URI prefix", async () => {
  const { manager } = managerWithTab();
  manager.terminal.sent.length = 0;
  manager.handleTerminalMessage('/stdin,{"char":"p","key":256,"mod":4}');
  await settle();
  assert.ok(manager.terminal.sent.includes("/screenshot,QUJD"));
});

test("tab commands reach the browser", async () => {
  const { manager, browser } = managerWithTab();
  manager.config = { default_search_engine_base: "https://s.test/?q=" };
  manager.handleTerminalMessage("/url_bar,two words");
  manager.handleTerminalMessage("/new_tab,example.com/a,b");
  manager.handleTerminalMessage("/switch_to_tab,5");
  manager.handleTerminalMessage("/remove_tab,-1");
  await settle();
  assert.deepEqual(browser.calls, [
    ["tabs.update", 5, { url: "https://s.test/?q=two words" }],
    ["tabs.create", { url: "http://example.com/a,b" }],
    ["tabs.update", 5, { active: true }],
  ]);
  manager.handleTerminalMessage("/remove_tab,5");
  await settle();
  assert.equal(manager.tabs[5], undefined);
  assert.deepEqual(browser.calls.at(-1), ["tabs.remove", 5]);
});

test("a raw-text tab has its request details before it loads its address", async () => {
  const { manager, browser } = managerWithTab();
  manager._is_raw_text_mode = true;
  // Stands for the minute; Node's mock timers differ between its releases.
  manager.raw_text_tab_timeout_ms = 20;
  manager.handleTerminalMessage("/raw_text_request,REQ-1,HTML,https://example.com/?a=1,2");
  await settle();
  await settle();
  assert.deepEqual(browser.calls[0], ["windows.create", { url: "about:blank", type: "popup", focused: false }]);
  assert.deepEqual(browser.calls[1], ["tabs.update", 100, { url: "https://example.com/?a=1,2" }]);
  const tab = manager.tabs[100];
  assert.equal(tab.request_id, "REQ-1");
  assert.equal(tab.raw_text_mode_type, "html");
  assert.equal(tab._calculateMode(), "raw_text_html");
  assert.ok(Number.isInteger(tab.start_time));
  await new Promise((resolve) => setTimeout(resolve, 40));
  assert.equal(manager.tabs[100], undefined, "a page that never answers is closed after a minute");
  assert.deepEqual(browser.calls.at(-1), ["tabs.remove", 100]);
});

test("configuration switches on raw-text mode with the service's window size", async () => {
  const { manager, channel, browser } = managerWithTab();
  channel.posted.length = 0;
  manager.handleTerminalMessage('/config,{"http-server-mode":true,"http-server":{"columns":100,"rows":30}}');
  assert.equal(manager._is_raw_text_mode, true);
  assert.deepEqual(manager.dimensions.tty, { width: 100, height: 30 });
  await settle();
  assert.deepEqual(
    browser.calls.filter((c) => c[0] === "windows.update"),
    [["windows.update", 1, { width: 900, height: 620, focused: false }]],
    "the window takes the service's size before any page has measured the cell",
  );
  assert.ok(channel.posted[0].startsWith("/config,"));
  assert.equal(channel.posted[1], "/tty_size,100,30");
});

test("frames are requested only with a size, an active tab and its channel", () => {
  const { manager, channel } = managerWithTab();
  channel.posted.length = 0;
  manager.terminal.sent.length = 0;
  manager._frameTick();
  assert.deepEqual(manager.terminal.sent.filter((m) => m.startsWith("Not sending")), [
    "Not sending frame to TTY without TTY size",
  ]);
  manager.dimensions.setTTYSize(80, 24);
  manager._frameTick();
  assert.deepEqual(channel.posted, ["/request_frame"]);
  manager.active_tab_id = 99;
  manager._frameTick();
  assert.ok(manager.terminal.sent.includes("No active tab, so not requesting a frame"));
  manager._is_raw_text_mode = true;
  manager.active_tab_id = 5;
  channel.posted.length = 0;
  manager._frameTick();
  assert.deepEqual(channel.posted, []);
});

test("a reconnection resends the current tab's state and asks for fresh frames", () => {
  const { manager, channel } = managerWithTab();
  const socket = fakeTerminal();
  socket.addEventListener = () => {};
  manager.terminal = socket;
  channel.posted.length = 0;
  manager._onTerminalOpen(socket);
  assert.ok(socket.sent.includes("Attempting to resend browser state to terminal..."));
  assert.ok(socket.sent.some((m) => m.startsWith("/tab_state,")));
  assert.deepEqual(channel.posted, ["/rebuild_text"]);
});

test("a page load puts its address on the current tab's status", () => {
  const { manager } = managerWithTab();
  let listener;
  let options;
  globalThis.browser.webRequest = {
    onBeforeRequest: {
      addListener: (fn, filter, extra) => {
        listener = fn;
        options = extra;
      },
    },
  };
  manager._addWebRequestListener();
  // It only reports: holding every request for the background costs each load.
  assert.equal((options || []).includes("blocking"), false);
  assert.deepEqual(listener({ type: "main_frame", url: "http://b.test/" }), {});
  assert.equal(manager.currentTab().status_message, "Loading http://b.test/");
  listener({ type: "image", url: "http://b.test/x.png" });
  assert.equal(manager.currentTab().status_message, "Loading http://b.test/");
});

test("the user-agent listener, which holds every request, is there only while the mobile agent is on", () => {
  const { manager } = managerWithTab();
  const installed = new Set();
  globalThis.browser.webRequest = {
    onBeforeSendHeaders: {
      hasListener: (fn) => installed.has(fn),
      addListener: (fn, filter, extra) => {
        assert.deepEqual(extra, ["blocking", "requestHeaders"]);
        installed.add(fn);
      },
      removeListener: (fn) => installed.delete(fn),
    },
  };
  manager._addUserAgentListener();
  assert.equal(installed.size, 0);
  const states = [1, 0, 1];
  for (const expected of states) {
    manager.toggleUserAgent();
    assert.equal(installed.size, expected);
  }
});

test("the tab registry is polled ten times a second while things happen, once a second when nothing does", async () => {
  const browser = installFakeBrowser();
  let polls = 0;
  browser.windows.getAll = async () => {
    polls++;
    return [];
  };
  const manager = new BackgroundManager({ start: false });
  // A clock of its own, moved by hand.
  let now = 1000;
  let timers = [];
  let nextId = 1;
  manager._poll_clock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      timers.push({ id: nextId, due: now + ms, fn });
      return nextId++;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
  };
  const pollsDuring = (ms) => {
    const before = polls;
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.due - b.due);
      if (!timers.length || timers[0].due > end) break;
      const timer = timers.shift();
      now = timer.due;
      timer.fn();
    }
    now = end;
    return polls - before;
  };
  manager._startPolling();
  assert.equal(pollsDuring(2000), 20, "fast just after start");
  assert.equal(pollsDuring(5000), 5, "slow while nothing happens");
  // A message from the terminal brings the fast poll back at once.
  manager._noteActivity();
  assert.equal(pollsDuring(500), 5);
});

// Each listener of a tab event or a web request costs every navigation an
// event in the browser's main process; the raw-text modes keep only those
// that act there, and those must still act.
test("the raw-text modes keep one tab-status listener that still acts, and drop the terminal's", async () => {
  const browser = installFakeBrowser();
  browser.runtime = { getURL: (path) => "moz-extension://0a1b/" + path };
  const event = () => {
    const listeners = new Map();
    return {
      listeners,
      addListener: (fn, filter) => listeners.set(fn, filter),
      removeListener: (fn) => listeners.delete(fn),
      fire: (...args) => [...listeners.keys()].forEach((fn) => fn(...args)),
    };
  };
  browser.runtime.onMessage = event();
  browser.runtime.onConnect = event();
  for (const name of ["onActivated", "onCreated", "onRemoved", "onUpdated"]) browser.tabs[name] = event();
  browser.webRequest = {};
  for (const name of ["onBeforeRequest", "onHeadersReceived", "onBeforeRedirect", "onCompleted", "onErrorOccurred"]) {
    browser.webRequest[name] = event();
  }
  const manager = new BackgroundManager({ start: false });
  manager._poll_clock = { now: () => 0, setTimeout: () => 1, clearTimeout: () => {} };
  manager.terminal = fakeTerminal();
  manager.dimensions.terminal = manager.terminal;
  manager._addWebRequestListener();
  manager._addLoadFailureListeners();
  manager._addBrowserListeners();
  const filters = () => [...browser.tabs.onUpdated.listeners.values()];
  const statusLine = manager._status_line_listener;
  // The terminal: the registry hears titles and addresses, the status line each document.
  assert.deepEqual(filters(), [{ properties: ["status", "title", "url"] }, { properties: ["status"] }]);
  assert.ok(browser.webRequest.onBeforeRequest.listeners.has(statusLine));

  const config = { "http-server-mode": true, "http-server": { columns: 100, rows: 30 } };
  manager.handleTerminalMessage("/config," + JSON.stringify(config));
  assert.deepEqual(filters(), [{ properties: ["status"] }]);
  assert.ok(!browser.webRequest.onBeforeRequest.listeners.has(statusLine));
  assert.equal(browser.webRequest.onBeforeRequest.listeners.size, 1, "the load failure's stays");
  await settle();

  // That one listener answers a page the browser refused to load...
  manager.raw_text_pool.size += 1;
  manager._applyUpdates({ id: 7, request_id: "REQ-1", raw_text_mode_type: "plain" });
  browser.tabs.onUpdated.fire(7, { status: "complete" }, { url: "http://a.test:6000/" });
  const replies = manager.terminal.sent.filter((m) => m.startsWith("/raw_text,"));
  assert.equal(replies.length, 1);
  assert.match(JSON.parse(replies[0].slice("/raw_text,".length)).json, /restricted by the browser/);
  // ...and hands a reset tab back to the pool once it shows the blank page.
  await new Promise((resolve) => setTimeout(resolve, 0));
  await settle();
  browser.tabs.onUpdated.fire(7, { status: "complete" }, { url: "about:blank" });
  assert.ok(manager.raw_text_pool._idle.includes(7));
});
