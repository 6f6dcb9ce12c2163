import assert from "node:assert/strict";
import { test } from "node:test";
import {
  bannedPortReason,
  httpFailureReason,
  networkFailureReason,
  serviceReplyBody,
} from "../../src/background/load_failure_mixin.js";
import { BackgroundManager } from "../../src/background/manager.js";
import { fakeTerminal, installFakeBrowser, settle } from "./fakes.js";

// An event of the fake browser that the test fires itself.
function fakeEvent() {
  const listeners = [];
  return {
    listeners,
    addListener: (fn) => listeners.push(fn),
    fire: (...args) => listeners.forEach((fn) => fn(...args)),
  };
}

// A manager after the interfacer's "/config" (a dump, or the HTTP service),
// its load-failure listeners on fake browser events, and tab 7 given request
// REQ-1 in `mode`.
function setUp({ dump = "", mode = "plain" } = {}) {
  const browser = installFakeBrowser({ windows: [{ id: 1, tabs: [{ id: 1, url: "about:blank" }] }] });
  browser.runtime = { getURL: (path) => "moz-extension://0a1b/" + path };
  browser.webRequest = {};
  for (const name of ["onBeforeRequest", "onHeadersReceived", "onBeforeRedirect", "onCompleted", "onErrorOccurred"]) {
    browser.webRequest[name] = fakeEvent();
  }
  browser.tabs.onUpdated = fakeEvent();
  const manager = new BackgroundManager({ start: false });
  // Short limits, so no timer of a test outlives it for long.
  manager.raw_text_tab_timeout_ms = 50;
  manager.raw_text_pool.reset_limit_ms = 10;
  // Room for the test's tab 7 beside the windows the service opens at start:
  // a tab released into a full pool is closed.
  manager.raw_text_pool.size += 1;
  manager.terminal = fakeTerminal();
  manager.dimensions.terminal = manager.terminal;
  const config = { "http-server-mode": true, dump, "http-server": { columns: 100, rows: 30 } };
  manager.handleTerminalMessage("/config," + JSON.stringify(config));
  manager._addLoadFailureListeners();
  // The manager's one listener of tabs' load status: the failure check, then the pool.
  browser.tabs.onUpdated.addListener((id, change, record) => manager._onTabStatus(id, change, record));
  const tab = manager._applyUpdates({ id: 7, request_id: "REQ-1", raw_text_mode_type: mode });
  return { browser, manager, tab };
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
    ["NS_ERROR_PORT_ACCESS_NOT_ALLOWED", "restricted port (NS_ERROR_PORT_ACCESS_NOT_ALLOWED)"],
    ["NS_ERROR_SOMETHING_NEW", "could not be loaded (NS_ERROR_SOMETHING_NEW)"],
    // What a redirect to port 25 fails with.
    [
      "NS_ERROR_NET_ON_RECEIVING_FROM",
      "port 25 is restricted by the browser (NS_ERROR_PORT_ACCESS_NOT_ALLOWED)",
      "http://a.test:25/",
    ],
    ["NS_ERROR_CONNECTION_REFUSED", "connection refused (NS_ERROR_CONNECTION_REFUSED)", "http://a.test:25/"],
    ["NS_BINDING_ABORTED", null],
    ["", null],
    [undefined, null],
  ];
  for (const [code, want, url] of cases) assert.equal(networkFailureReason(code, url), want, String(code));

  const statuses = [
    [404, "HTTP/1.1 404 Not Found", "HTTP status 404 Not Found"],
    [500, "HTTP/2.0 500", "HTTP status 500"],
    [503, undefined, "HTTP status 503"],
    [200, "HTTP/1.1 200 OK", null],
    [301, "HTTP/1.1 301 Moved Permanently", null],
    [undefined, "", null],
  ];
  for (const [code, line, want] of statuses) assert.equal(httpFailureReason(code, line), want, String(code));

  const ports = [
    ["http://127.0.0.1:1/", "port 1 is restricted by the browser (NS_ERROR_PORT_ACCESS_NOT_ALLOWED)"],
    ["https://example.test:6667/chat", "port 6667 is restricted by the browser (NS_ERROR_PORT_ACCESS_NOT_ALLOWED)"],
    ["http://127.0.0.1:8080/", null],
    // The default port is written as none, and is never banned.
    ["http://example.test:80/", null],
    ["ftp://example.test:21/", null],
    ["not an address", null],
  ];
  for (const [url, want] of ports) assert.equal(bannedPortReason(url), want, url);
});

test("a failed page answers its request at once, once, in the form the request asked for", async () => {
  const refused = "http://127.0.0.1:9999/";
  const text = `Vantle could not load ${refused}: connection refused (NS_ERROR_CONNECTION_REFUSED).\n`;
  const cases = [
    { dump: "", mode: "plain", body: text },
    {
      dump: "",
      mode: "html",
      body:
        "<html><head><title>Vantle could not load http://127.0.0.1:9999/: connection refused " +
        `(NS_ERROR_CONNECTION_REFUSED).</title></head><body><pre>${text}</pre></body></html>`,
    },
    // The dump writes the address itself.
    { dump: "plain", mode: "plain", body: "connection refused (NS_ERROR_CONNECTION_REFUSED)" },
  ];
  for (const c of cases) {
    const { browser, manager, tab } = setUp(c);
    const error = { requestId: "r1", tabId: 7, url: refused, error: "NS_ERROR_CONNECTION_REFUSED" };
    browser.webRequest.onErrorOccurred.fire(error);
    browser.webRequest.onErrorOccurred.fire(error);
    assert.deepEqual(
      replies(manager),
      [{ request_id: "REQ-1", body: c.body, status: 502, page_load_duration: 0, parsing_duration: 0 }],
      JSON.stringify(c),
    );
    assert.equal(tab.request_id, undefined);
    await settle();
    const resets = () =>
      browser.calls.filter(([name, id, info]) => name === "tabs.update" && id === 7 && info.url === "about:blank");
    assert.equal(resets().length, 0, "reset before the failed load ended");
    // A name that did not resolve ends on the tab's old blank page: that
    // report is not the reset's.
    browser.tabs.onUpdated.fire(7, { status: "complete" }, { url: "about:blank" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    await settle();
    // Back to a blank page for the pool, never closed: in a dump it may be the browser's last.
    assert.equal(resets().length, 1);
    assert.ok(!browser.calls.some(([name]) => name === "tabs.remove"));
    const ready = () => manager.raw_text_pool._idle.includes(7);
    assert.ok(!ready(), "ready before its reset");
    browser.tabs.onUpdated.fire(7, { status: "complete" }, { url: "about:blank" });
    assert.ok(ready());
  }
  assert.equal(
    serviceReplyBody("html", "a < b & c\n"),
    "<html><head><title>a &lt; b &amp; c</title></head><body><pre>a &lt; b &amp; c\n</pre></body></html>",
  );
});

test("only a failure before any answer counts, and an HTTP error only in a dump", () => {
  const url = "http://a.test/";
  const headers = (requestId, statusCode, statusLine) => ({ requestId, tabId: 7, url, statusCode, statusLine });
  const error = (requestId) => ({ requestId, tabId: 7, url, error: "NS_ERROR_NET_RESET" });
  const cases = [
    { name: "refused", events: [["onErrorOccurred", error("r1")]], status: 502 },
    {
      name: "cut off after the server answered: the page shows what came",
      events: [["onHeadersReceived", headers("r1", 200, "HTTP/1.1 200 OK")], ["onErrorOccurred", error("r1")]],
      status: null,
    },
    {
      name: "redirected to a server that does not answer",
      events: [
        ["onHeadersReceived", headers("r1", 302, "HTTP/1.1 302 Found")],
        ["onBeforeRedirect", { requestId: "r1", tabId: 7, url }],
        ["onErrorOccurred", error("r1")],
      ],
      status: 502,
    },
    {
      name: "the service renders an error status's page",
      events: [["onHeadersReceived", headers("r1", 404, "HTTP/1.1 404 Not Found")]],
      status: null,
    },
    {
      name: "a dump fails it",
      dump: "plain",
      events: [["onHeadersReceived", headers("r1", 404, "HTTP/1.1 404 Not Found")]],
      status: 404,
    },
    {
      name: "an earlier, finished document's id does not hide a later failure",
      events: [
        ["onHeadersReceived", headers("r0", 200, "")],
        ["onCompleted", { requestId: "r0" }],
        ["onErrorOccurred", error("r1")],
      ],
      status: 502,
    },
  ];
  for (const c of cases) {
    const { browser, manager } = setUp({ dump: c.dump || "" });
    for (const [event, details] of c.events) browser.webRequest[event].fire(details);
    assert.deepEqual(
      replies(manager).map((r) => r.status),
      c.status === null ? [] : [c.status],
      c.name,
    );
  }
});

test("a tab that completes on a banned port without its document going out is answered at once", () => {
  const banned = "http://127.0.0.1:1/";
  const cases = [
    { name: "banned port", url: banned, requested: false, answered: true },
    // Firefox let through what its preferences allow: the page goes on.
    { name: "banned port the browser requested after all", url: banned, requested: true, answered: false },
    { name: "any other address", url: "http://127.0.0.1:8080/", requested: false, answered: false },
    { name: "the blank page of the pool", url: "about:blank", requested: false, answered: false },
  ];
  for (const c of cases) {
    const { browser, manager } = setUp();
    if (c.requested) browser.webRequest.onBeforeRequest.fire({ requestId: "r1", tabId: 7, url: c.url });
    browser.tabs.onUpdated.fire(7, { status: "loading" }, { url: c.url });
    browser.tabs.onUpdated.fire(7, { status: "complete" }, { url: c.url });
    const sent = replies(manager);
    assert.equal(sent.length, c.answered ? 1 : 0, c.name);
    if (c.answered) {
      assert.equal(sent[0].status, 502);
      assert.equal(
        sent[0].body,
        `Vantle could not load ${banned}: port 1 is restricted by the browser (NS_ERROR_PORT_ACCESS_NOT_ALLOWED).\n`,
      );
    }
  }
  // A document that went out for an earlier request does not count for this one.
  const { browser, manager, tab } = setUp();
  browser.webRequest.onBeforeRequest.fire({ requestId: "r1", tabId: 7, url: banned });
  tab.request_id = "REQ-2";
  browser.tabs.onUpdated.fire(7, { status: "complete" }, { url: banned });
  assert.deepEqual(replies(manager).map((r) => r.request_id), ["REQ-2"]);
});

test("interactive tabs are left to the browser's own error page", () => {
  const { browser, manager } = setUp();
  manager._is_raw_text_mode = false;
  const error = { requestId: "r1", tabId: 7, url: "http://a.test/", error: "NS_ERROR_UNKNOWN_HOST" };
  browser.webRequest.onErrorOccurred.fire(error);
  browser.tabs.onUpdated.fire(7, { status: "complete" }, { url: "http://127.0.0.1:1/" });
  assert.deepEqual(replies(manager), []);
});
