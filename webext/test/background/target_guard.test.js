import assert from "node:assert/strict";
import { test } from "node:test";
import { BackgroundManager } from "../../src/background/manager.js";
import { REFUSED_TEXT } from "../../src/background/target_guard_mixin.js";
import { fakeTerminal, installFakeBrowser, settle } from "./fakes.js";

const OWN = "moz-extension://0a1b/";

function setUp({ httpMode = true, allowed = [], dns = {} } = {}) {
  const browser = installFakeBrowser({ windows: [{ id: 1, tabs: [{ id: 5 }, { id: 6 }] }] });
  browser.runtime = { getURL: (path) => OWN + path };
  browser.dns = {
    resolve: async (name) => {
      browser.calls.push(["dns.resolve", name]);
      if (!(name in dns)) throw new Error("NS_ERROR_UNKNOWN_HOST");
      return { addresses: dns[name] };
    },
  };
  const manager = new BackgroundManager({ start: false });
  manager.terminal = fakeTerminal();
  manager.config = { "http-server-mode": httpMode, "http-server": { "allowed-private-targets": allowed } };
  manager._is_raw_text_mode = httpMode;
  const tab = manager._applyUpdates({ id: 5, request_id: "REQ-1" });
  tab.terminal = manager.terminal;
  return { browser, manager, tab };
}

const refusals = (manager) => manager.terminal.sent.filter((m) => m.startsWith("/raw_text,"));

test("requests to local addresses are cancelled whatever their route or spelling", async () => {
  const dns = {
    "public.test": ["93.184.216.34"],
    "rebound.test": ["93.184.216.34", "10.0.0.5"],
    "mapped.test": ["::ffff:127.0.0.1"],
  };
  const cases = [
    // url, type, cancelled, answered 403
    ["http://127.0.0.1:8089/secret", "main_frame", true, true],
    ["http://2130706433/", "main_frame", true, true],
    ["http://[::1]:8089/", "main_frame", true, true],
    ["http://localhost:8089/", "main_frame", true, true],
    ["http://admin.localhost/", "main_frame", true, true],
    ["http://rebound.test/", "main_frame", true, true],
    ["http://mapped.test/", "main_frame", true, true],
    ["http://169.254.169.254/latest/meta-data/", "xmlhttprequest", true, false],
    ["http://127.0.0.1:8089/secret", "sub_frame", true, false],
    ["ws://127.0.0.1:8089/", "websocket", true, false],
    ["http://public.test/", "main_frame", false, false],
    ["http://unknown.test/", "main_frame", false, false],
    ["https://93.184.216.34/", "image", false, false],
  ];
  for (const [url, type, cancelled, answered] of cases) {
    const { manager, tab } = setUp({ dns });
    const result = await manager._guardRequest({ url, type, tabId: 5, frameId: 0, originUrl: "http://public.test/" });
    assert.deepEqual(result, cancelled ? { cancel: true } : {}, url);
    const sent = refusals(manager);
    assert.equal(sent.length, answered ? 1 : 0, url);
    if (answered) {
      const reply = JSON.parse(sent[0].slice("/raw_text,".length));
      assert.equal(reply.request_id, "REQ-1");
      assert.deepEqual(JSON.parse(reply.json).status, 403);
      assert.equal(JSON.parse(reply.json).body, REFUSED_TEXT);
      assert.equal(tab.request_id, undefined, "a later reply of the page is not sent");
    }
  }
});

test("allowed ranges let exactly their addresses through", async () => {
  const cases = [
    ["http://127.0.0.1/", {}],
    ["http://127.9.9.9/", {}],
    ["http://[::1]/", {}],
    ["http://localhost/", {}],
    ["http://10.0.0.1/", { cancel: true }],
    ["http://[::ffff:10.0.0.1]/", { cancel: true }],
    ["http://192.168.0.1/", { cancel: true }],
  ];
  for (const [url, expected] of cases) {
    const { manager } = setUp({ allowed: ["127.0.0.0/8", "::1/128"] });
    assert.deepEqual(await manager._guardRequest({ url, type: "main_frame", tabId: 5 }), expected, url);
  }
});

test("the terminal mode and the extension's own connection are left alone", async () => {
  const terminal = setUp({ httpMode: false });
  assert.deepEqual(await terminal.manager._guardRequest({ url: "http://127.0.0.1/", type: "main_frame", tabId: 5 }), {});
  const own = setUp();
  assert.deepEqual(
    await own.manager._guardRequest({ url: "ws://localhost:3334/", type: "websocket", tabId: -1, originUrl: OWN + "bg.html" }),
    {},
  );
  // A page's service worker has no tab but is not ours.
  assert.deepEqual(
    await own.manager._guardRequest({ url: "http://127.0.0.1/", type: "xmlhttprequest", tabId: -1, originUrl: "http://a.test/" }),
    { cancel: true },
  );
});

test("a response from a local address after a public answer refuses the whole page", async () => {
  const { manager, browser } = setUp();
  const details = { url: "http://public.test/img.png", type: "image", tabId: 5, ip: "127.0.0.1" };
  assert.deepEqual(manager._guardResponse(details), { cancel: true });
  assert.equal(refusals(manager).length, 1);
  await settle();
  await settle();
  assert.ok(browser.calls.some(([name, id]) => name === "tabs.remove" && id === 5));
  assert.deepEqual(manager._guardResponse({ ...details, ip: "93.184.216.34" }), {});
  assert.deepEqual(manager._guardResponse({ ...details, ip: undefined }), {});
  // Through a proxy the address is the proxy's own.
  assert.deepEqual(manager._guardResponse({ ...details, proxyInfo: { type: "http", host: "127.0.0.1" } }), {});
});

// The guard installed on fake web-request events, as the service has it.
function withGuard(options) {
  const set = setUp(options);
  set.browser.webRequest = {};
  for (const name of ["onBeforeRequest", "onHeadersReceived", "onResponseStarted"]) {
    set.browser.webRequest[name] = { addListener: () => {} };
  }
  set.manager._addPrivateTargetGuard();
  return set;
}

const lookups = (browser) => browser.calls.filter(([name]) => name === "dns.resolve").map(([, host]) => host);

test("a request's document is checked against the look-up made as its navigation was asked for", async () => {
  const dns = { "public.test": ["93.184.216.34"], "inside.test": ["10.0.0.7"], "other.test": ["93.184.216.35"] };
  const cases = [
    // what, navigation's address, the request (tab 5 unless said), its answer, look-ups made in all
    ["the document itself", "http://public.test/a", { url: "http://public.test/a" }, {}, ["public.test"]],
    ["a private answer", "http://inside.test/", { url: "http://inside.test/" }, { cancel: true }, ["inside.test"]],
    ["a redirect elsewhere", "http://public.test/", { url: "http://inside.test/" }, { cancel: true },
      ["public.test", "inside.test"]],
    ["a sub-resource", "http://public.test/", { url: "http://public.test/i.png", type: "image" }, {},
      ["public.test", "public.test"]],
    ["another tab's document", "http://public.test/", { url: "http://public.test/", tabId: 6 }, {},
      ["public.test", "public.test"]],
    ["an address needs none", "http://93.184.216.34/", { url: "http://93.184.216.34/" }, {}, []],
    ["nor does localhost", "http://localhost/", { url: "http://localhost/" }, { cancel: true }, []],
  ];
  for (const [what, address, request, expected, made] of cases) {
    const { manager, browser } = withGuard({ dns });
    manager.lookUpAhead(5, address);
    await settle();
    const details = { type: "main_frame", tabId: 5, frameId: 0, ...request };
    const answer = manager._guardRequest(details);
    if (request.url === address && !request.tabId) {
      assert.equal(typeof answer.then, "undefined", `${what}: answered at once`);
    }
    assert.deepEqual(await answer, expected, what);
    assert.deepEqual(lookups(browser), made, what);
  }
});

test("a look-up made ahead serves its document once, and not when old or still out", async () => {
  const { manager, browser } = withGuard({ dns: { "public.test": ["93.184.216.34"] } });
  const document = { url: "http://public.test/", type: "main_frame", tabId: 5 };
  manager.lookUpAhead(5, "http://public.test/");
  // Still out: the document waits for that very look-up, not a new one.
  assert.deepEqual(await manager._guardRequest(document), {});
  assert.deepEqual(lookups(browser), ["public.test"]);
  // Taken: the tab's next document (a reload, a scripted navigation) looks up again.
  assert.deepEqual(await manager._guardRequest(document), {});
  assert.deepEqual(lookups(browser), ["public.test", "public.test"]);
  manager.lookUpAhead(5, "http://public.test/");
  await settle();
  manager._lookups_ahead.get(5).started -= 10000;
  assert.deepEqual(await manager._guardRequest(document), {});
  assert.deepEqual(lookups(browser), ["public.test", "public.test", "public.test", "public.test"], "too old");
  // A dump's pages are not guarded, so nothing is looked up for them.
  manager._is_dump = true;
  manager.lookUpAhead(5, "http://public.test/");
  assert.deepEqual(lookups(browser).length, 4);
});

test("the service turns the browser's speculative connections off before its first navigation", async () => {
  const { manager, browser } = withGuard({ dns: { "public.test": ["93.184.216.34"] } });
  browser.privacy = {
    network: {
      networkPredictionEnabled: {
        set: async (details) => {
          await settle();
          browser.calls.push(["privacy.networkPredictionEnabled", details]);
        },
      },
    },
  };
  manager.raw_text_tab_timeout_ms = 20;
  manager.handleTerminalMessage('/config,{"http-server-mode":true,"http-server":{"columns":100,"rows":30}}');
  manager.handleTerminalMessage("/raw_text_request,REQ-2,PLAIN,http://public.test/");
  for (let i = 0; i < 6; i++) await settle();
  const order = browser.calls.map(([name]) => name).filter((n) => n !== "windows.create" && n !== "windows.update");
  assert.deepEqual(order.slice(0, 3), ["privacy.networkPredictionEnabled", "dns.resolve", "tabs.update"]);
  assert.deepEqual(browser.calls.find(([n]) => n === "privacy.networkPredictionEnabled")[1], { value: false });
  await new Promise((resolve) => setTimeout(resolve, 40));
});

test("a browser that never takes the speculative-connections setting holds the requests only so long", async () => {
  const { manager, browser } = withGuard({ dns: { "public.test": ["93.184.216.34"] } });
  browser.privacy = { network: { networkPredictionEnabled: { set: () => new Promise(() => {}) } } };
  manager.setting_wait_limit_ms = 5;
  manager.raw_text_tab_timeout_ms = 50;
  manager.handleTerminalMessage('/config,{"http-server-mode":true,"http-server":{"columns":100,"rows":30}}');
  manager.handleTerminalMessage("/raw_text_request,REQ-3,PLAIN,http://public.test/");
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.ok(browser.calls.some(([name]) => name === "tabs.update"));
  await new Promise((resolve) => setTimeout(resolve, 60));
});

test("the terminal and the dump give the browser its own speculative-connections setting back", async () => {
  const cases = [
    [false, '{"http-server-mode":false}'],
    [true, '{"http-server-mode":true,"dump":"http://a.test/"}'],
  ];
  for (const [httpMode, config] of cases) {
    const { manager, browser } = withGuard({ httpMode });
    const cleared = [];
    browser.privacy = {
      network: { networkPredictionEnabled: { set: async () => assert.fail("set"), clear: async (d) => cleared.push(d) } },
    };
    manager.handleTerminalMessage(`/config,${config}`);
    manager.handleTerminalMessage(`/config,${config}`);
    await settle();
    assert.deepEqual(cleared, [{}], config);
  }
});
