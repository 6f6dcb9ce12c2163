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
  // An answered tab is blanked as soon as no other page is loading; the
  // wait for a request right after it is a test of its own.
  manager.raw_text_pool.blank_grace_ms = 0;
  return { browser, manager };
}

// The page the browser loads in tab `id` connects with a channel of its own.
function pageConnects(manager, id) {
  const channel = fakeChannel(id);
  manager._onChannelOpen(channel);
  clearInterval(manager._frame_loop);
  return channel;
}

// A service whose pool has `tabs` ready tabs (ids from 100).
async function warmService(tabs) {
  const { browser, manager } = service();
  const pool = manager.raw_text_pool;
  manager.raw_text_tab_timeout_ms = 1000;
  await pool.warm(tabs);
  return { browser, manager, pool };
}

// The page in tab `id` connects and sends its reply.
async function pageAnswers(manager, id, body) {
  const channel = pageConnects(manager, id);
  channel.receive(`/raw_text,${JSON.stringify({ body })}`);
  await settle();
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
  assert.deepEqual(created, ["windows.create", { url: BLANK_URL, type: "popup", focused: false, width: 900, height: 620 }]);
  const id = 100;

  manager.handleTerminalMessage("/raw_text_request,R1,PLAIN,http://one.test/");
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: "http://one.test/" }]);
  const first = pageConnects(manager, id);
  assert.match(first.posted.find((m) => m.startsWith("/config,")), /"http_server_mode_type":"raw_text_plain"/);
  first.receive('/raw_text,{"body":"page one"}');
  await settle();
  // Reset, not closed: the page blanks itself, so its site's process stays.
  assert.equal(first.posted.at(-1), "/blank_page");
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: "http://one.test/" }]);
  // A second reply of the same page has no request left to answer.
  first.receive('/raw_text,{"body":"page one again"}');

  // The next request waits for the tab on its way back rather than open one.
  manager.handleTerminalMessage("/raw_text_request,R2,PLAIN,http://two.test/");
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: "http://one.test/" }]);
  manager.raw_text_pool.onTabUpdated(id, { status: "complete" }, { url: BLANK_URL });
  await settle();
  // The old page's channel closes when it has gone: only then is the tab
  // given on, so no script of it is left to navigate the tab.
  first.receive('/raw_text,{"body":"page one, late"}');
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: "http://one.test/" }]);
  first.disconnect();
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", id, { url: "http://two.test/" }]);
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
  const page = pageConnects(manager, 100);
  page.receive('/raw_text,{"body":"one"}');
  await settle();
  manager.raw_text_pool.onTabUpdated(100, { status: "complete" }, { url: BLANK_URL });
  page.disconnect();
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
  // Long enough that a loaded machine still settles before it runs out.
  manager.raw_text_pool.reset_limit_ms = 300;
  const called = (...call) => browser.calls.some((c) => JSON.stringify(c) === JSON.stringify(call));
  manager.raw_text_pool.release(7);
  await settle();
  assert.ok(called("tabs.update", 7, { url: BLANK_URL }));
  manager.raw_text_pool.release(8);
  await settle();
  assert.ok(called("tabs.remove", 8), "the pool is full");
  assert.ok(!called("tabs.remove", 7), "tab 7 still has time to turn blank");
  // The browser never reports tab 7 blank.
  await sleep(400);
  assert.ok(called("tabs.remove", 7));
  assert.equal(manager.raw_text_pool.take(), undefined);
});

// The fault this guards against: a browser-side blank sent after a page that
// was slow to blank itself, the tab given on at the first blank page, and the
// other blank landing on the next request's navigation, which then never
// answered.
test("a reset has one navigation: a page asked to blank itself is never blanked by the browser too", async () => {
  const cases = [
    { name: "blank page, then the old page's channel closes", events: ["blank", "gone"], kept: true },
    { name: "the channel closes, then the blank page", events: ["gone", "blank"], kept: true },
    { name: "a blank page while the old page's channel is still open", events: ["blank"], kept: false },
    { name: "the page never blanks itself", events: [], kept: false },
  ];
  for (const c of cases) {
    const { browser, manager, pool } = await warmService(1);
    pool.reset_limit_ms = 150;
    manager.handleTerminalMessage("/raw_text_request,R1,PLAIN,http://one.test/");
    await settle();
    const page = pageConnects(manager, 100);
    page.receive('/raw_text,{"body":"one"}');
    // The next request waits for this tab, and its page is slow to go.
    manager.handleTerminalMessage("/raw_text_request,R2,PLAIN,http://two.test/");
    await sleep(60);
    for (const event of c.events) {
      if (event === "blank") pool.onTabUpdated(100, { status: "complete" }, { url: BLANK_URL });
      if (event === "gone") page.disconnect();
    }
    await settle();
    await sleep(200);
    const navigations = (id) => browser.calls.filter((call) => call[0] === "tabs.update" && call[1] === id);
    const urls = (id) => navigations(id).map((call) => call[2].url);
    assert.deepEqual(urls(100), c.kept ? ["http://one.test/", "http://two.test/"] : ["http://one.test/"], c.name);
    const closed = browser.calls.some((call) => call[0] === "tabs.remove" && call[1] === 100);
    assert.equal(closed, !c.kept, c.name);
    // A tab that did not come back leaves R2 a window of its own.
    if (!c.kept) assert.deepEqual(urls(101), ["http://two.test/"], c.name);
    assert.equal(manager.tabs[c.kept ? 100 : 101].request_id, "R2", c.name);
  }
});

test("a burst beyond the ready tabs opens one window at a time, each for the first request still waiting", async () => {
  const { browser, manager, pool } = await warmService(1);
  // Windows that the test lets the browser finish one by one.
  const creating = [];
  const create = browser.windows.create;
  browser.windows.create = (info) =>
    new Promise((resolve) => creating.push(() => resolve(create(info))));
  for (const r of ["R1", "R2", "R3", "R4"]) manager.handleTerminalMessage(`/raw_text_request,${r},PLAIN,http://${r}.test/`);
  await settle();
  assert.equal(creating.length, 1, "one window at a time");
  assert.equal(manager.tabs[100].request_id, "R1");

  // R1's tab comes back before the window: R2 takes it, the window goes to R3.
  const page = pageConnects(manager, 100);
  page.receive('/raw_text,{"body":"one"}');
  pool.onTabUpdated(100, { status: "complete" }, { url: BLANK_URL });
  page.disconnect();
  await settle();
  assert.equal(manager.tabs[100].request_id, "R2");
  creating.shift()();
  await settle();
  assert.equal(manager.tabs[101].request_id, "R3");
  assert.equal(creating.length, 1, "R4 still has no tab");
  creating.shift()();
  await settle();
  assert.equal(manager.tabs[102].request_id, "R4");
  assert.equal(creating.length, 0, "nobody waits");
});

// An answered tab's blank page waits for the other requests' pages to load
// (the browser's main thread serves them first), but never serves anyone
// before it is blank, and never waits for long.
test("an answered tab is blanked once the other pages have loaded, and at the latest after the limit", async () => {
  const blanked = (page) => page.posted.includes("/blank_page");
  const cases = [
    {
      name: "another page still loading: blanked when it has loaded and opened its channel",
      run: async ({ manager, pool, first }) => {
        assert.equal(blanked(first), false, "waits while R2's page loads");
        pool.onTabUpdated(101, { status: "complete" }, { url: "http://two.test/" });
        await settle();
        assert.equal(blanked(first), false, "R2's page still registers");
        pageConnects(manager, 101);
        await settle();
        assert.equal(blanked(first), true);
      },
    },
    {
      name: "the other page never loads: blanked after the limit",
      run: async ({ first }) => {
        await sleep(20);
        assert.equal(blanked(first), false);
        await sleep(80);
        assert.equal(blanked(first), true);
      },
    },
    {
      name: "a request that finds no ready tab: blanked at once, and it waits for that tab",
      run: async ({ manager, browser, first }) => {
        manager.handleTerminalMessage("/raw_text_request,R3,PLAIN,http://three.test/");
        await settle();
        assert.equal(blanked(first), true);
        const navigated = () => browser.calls.filter((c) => c[0] === "tabs.update" && c[1] === 100).length;
        assert.equal(navigated(), 1, "not given to R3 before it is blank");
        manager.raw_text_pool.onTabUpdated(100, { status: "complete" }, { url: BLANK_URL });
        first.disconnect();
        await settle();
        assert.deepEqual(browser.calls.at(-1), ["tabs.update", 100, { url: "http://three.test/" }]);
      },
    },
  ];
  for (const c of cases) {
    const { browser, manager, pool } = await warmService(2);
    pool.blank_defer_limit_ms = 80;
    manager.handleTerminalMessage("/raw_text_request,R1,PLAIN,http://one.test/");
    manager.handleTerminalMessage("/raw_text_request,R2,PLAIN,http://two.test/");
    await settle();
    const first = pageConnects(manager, 100);
    pool.onTabUpdated(100, { status: "complete" }, { url: "http://one.test/" });
    first.receive('/raw_text,{"body":"one"}');
    await settle();
    await c.run({ manager, browser, pool, first });
    assert.deepEqual(repliesTo(manager), [["R1", "one"]], c.name);
  }
});

test("a request right after a reply loads its page before the answered tab is blanked", async () => {
  const { browser, manager, pool } = await warmService(2);
  pool.blank_grace_ms = 30;
  manager.handleTerminalMessage("/raw_text_request,R1,PLAIN,http://one.test/");
  await settle();
  const first = await pageAnswers(manager, 100, "one");
  manager.handleTerminalMessage("/raw_text_request,R2,PLAIN,http://two.test/");
  await settle();
  assert.deepEqual(browser.calls.at(-1), ["tabs.update", 101, { url: "http://two.test/" }]);
  await sleep(50);
  assert.equal(first.posted.includes("/blank_page"), false, "R2's page is still loading");
  pool.onTabUpdated(101, { status: "complete" }, { url: "http://two.test/" });
  pageConnects(manager, 101);
  await settle();
  assert.equal(first.posted.includes("/blank_page"), true);
});

test("requests that come later do not hold an answered tab's blank page", async () => {
  const { manager, pool } = await warmService(3);
  manager.handleTerminalMessage("/raw_text_request,R1,PLAIN,http://one.test/");
  manager.handleTerminalMessage("/raw_text_request,R2,PLAIN,http://two.test/");
  await settle();
  const first = await pageAnswers(manager, 100, "one");
  // R3 comes after the grace: a steady stream always has a page loading.
  manager.handleTerminalMessage("/raw_text_request,R3,PLAIN,http://three.test/");
  await settle();
  assert.equal(manager.tabs[102].request_id, "R3");
  pool.onTabUpdated(101, { status: "complete" }, { url: "http://two.test/" });
  pageConnects(manager, 101);
  await settle();
  assert.equal(first.posted.includes("/blank_page"), true, "R2 has loaded; R3 still loads");
});

// A tab back from a page shows that site's blank page, in its kept process;
// one never used shows the browser's own, and its first page is slower.
test("the tab back last is taken before tabs never used, which go in the order they opened", async () => {
  const { browser, manager, pool } = await warmService(3);
  const served = async (request, url) => {
    manager.handleTerminalMessage(`/raw_text_request,${request},PLAIN,${url}`);
    await settle();
    return browser.calls.filter((c) => c[0] === "tabs.update" && c[2].url === url).map((c) => c[1]);
  };
  assert.deepEqual(await served("R1", "http://one.test/"), [100], "never used: the first opened");
  const first = await pageAnswers(manager, 100, "one");
  pool.onTabUpdated(100, { status: "complete" }, { url: BLANK_URL });
  first.disconnect();
  await settle();
  assert.deepEqual(await served("R2", "http://two.test/"), [100], "back from a page");
  assert.deepEqual(await served("R3", "http://three.test/"), [101], "none back: the oldest never used");
});
