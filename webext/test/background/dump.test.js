import assert from "node:assert/strict";
import { test } from "node:test";
import { httpFailureReason, networkFailureReason } from "../../src/background/dump_mixin.js";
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

const replies = (manager) =>
  manager.terminal.sent
    .filter((m) => m.startsWith("/raw_text,"))
    .map((m) => JSON.parse(m.slice("/raw_text,".length)))
    .map((r) => ({ request_id: r.request_id, ...JSON.parse(r.json) }));

test("failed loads read as one line each; a load replaced by another is no failure", () => {
  const cases = [
    ["NS_ERROR_CONNECTION_REFUSED", "connection refused (NS_ERROR_CONNECTION_REFUSED)"],
    ["NS_ERROR_UNKNOWN_HOST", "host not found (NS_ERROR_UNKNOWN_HOST)"],
    ["NS_ERROR_NET_TIMEOUT", "connection timed out (NS_ERROR_NET_TIMEOUT)"],
    ["SEC_ERROR_UNKNOWN_ISSUER", "TLS error (SEC_ERROR_UNKNOWN_ISSUER)"],
    ["SSL_ERROR_NO_CYPHER_OVERLAP", "TLS error (SSL_ERROR_NO_CYPHER_OVERLAP)"],
    ["MOZILLA_PKIX_ERROR_SELF_SIGNED_CERT", "TLS error (MOZILLA_PKIX_ERROR_SELF_SIGNED_CERT)"],
    // What Firefox ESR gives for a self-signed certificate.
    [
      "The certificate is not trusted because it is self-signed.",
      "TLS error (The certificate is not trusted because it is self-signed.)",
    ],
    ["NS_ERROR_SOMETHING_NEW", "could not be loaded (NS_ERROR_SOMETHING_NEW)"],
    ["NS_BINDING_ABORTED", null],
    ["", null],
    [undefined, null],
  ];
  for (const [code, want] of cases) assert.equal(networkFailureReason(code), want, String(code));

  const statuses = [
    [404, "HTTP/1.1 404 Not Found", "HTTP status 404 Not Found"],
    [500, "HTTP/2.0 500", "HTTP status 500"],
    [503, undefined, "HTTP status 503"],
    [200, "HTTP/1.1 200 OK", null],
    [301, "HTTP/1.1 301 Moved Permanently", null],
    [undefined, "", null],
  ];
  for (const [code, line, want] of statuses) assert.equal(httpFailureReason(code, line), want, String(code));
});

test("in a dump a failed page answers its request at once, once, and its tab is kept for the next", async () => {
  const { browser, manager } = setUp();
  const tab = manager._applyUpdates({ id: 7, request_id: "REQ-1" });
  manager._failLoad({ tabId: 7, url: "http://127.0.0.1:9/" }, networkFailureReason("NS_ERROR_CONNECTION_REFUSED"), 502);
  manager._failLoad({ tabId: 7, url: "http://127.0.0.1:9/" }, "again", 502);
  assert.deepEqual(replies(manager), [
    {
      request_id: "REQ-1",
      body: "connection refused (NS_ERROR_CONNECTION_REFUSED)",
      status: 502,
      page_load_duration: 0,
      parsing_duration: 0,
    },
  ]);
  assert.equal(tab.request_id, undefined);
  await settle();
  // Back to a blank page for the pool, never closed: it may be the browser's last.
  assert.ok(browser.calls.some(([name, id, info]) => name === "tabs.update" && id === 7 && info.url === "about:blank"));
  assert.ok(!browser.calls.some(([name]) => name === "tabs.remove"));
});

test("the HTTP service keeps its ways: no failure replies, the guard, a warm pool", async () => {
  const { browser, manager } = setUp({ dump: "" });
  manager._applyUpdates({ id: 7, request_id: "REQ-1" });
  manager._failLoad({ tabId: 7, url: "http://a.test/" }, "HTTP status 404 Not Found", 404);
  assert.deepEqual(replies(manager), []);
  assert.equal(manager._isGuarded({ url: "http://127.0.0.1/", tabId: 7 }), true);
  await settle();
  assert.ok(browser.calls.some(([name]) => name === "windows.create"), "the pool is warmed");
});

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
