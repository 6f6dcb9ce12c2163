import test from "node:test";
import assert from "node:assert/strict";
import { Tab } from "../../src/background/tab.js";
import { BackgroundDimensions } from "../../src/background/dimensions.js";
import { fakeChannel, fakeTerminal, installFakeBrowser, settle } from "./fakes.js";

function connectedTab({ id = 7, url = "http://a.test/", requestId } = {}) {
  installFakeBrowser();
  const terminal = fakeTerminal();
  const dimensions = new BackgroundDimensions();
  dimensions.setTTYSize(80, 24);
  const tab = new Tab(id);
  tab.url = url;
  tab.request_id = requestId;
  tab.postDOMLoadInit(terminal, dimensions);
  const channel = fakeChannel(id);
  tab.postConnectionInit(channel, { tty: { small_pixel_frame_rate: 250 } });
  return { tab, terminal, channel };
}

test("state object leaves out keys that were never set", () => {
  const tab = new Tab(3);
  tab.title = "T";
  tab.url = "http://x/";
  assert.deepEqual(Object.keys(tab.getStateObject()), ["id", "title", "uri"]);
  tab.active = false;
  tab.updateStatus("parsing_complete");
  assert.deepEqual(tab.getStateObject(), {
    id: 3, active: false, title: "T", uri: "http://x/", page_state: "parsing_complete", status_message: "",
  });
});

test("page states set their status messages", () => {
  const { tab, channel, terminal } = connectedTab({ url: "http://a.test/" });
  const cases = [
    ["/status,page_init", "page_init", "Loading http://a.test/"],
    ["/status,parsing_complete", "parsing_complete", ""],
    ["/status,window_unload", "window_unload", "Loading..."],
    ["/status,info,Experimental text visibility: on", "info", "Experimental text visibility: on"],
    ["/status,info,first part,second part", "info", "first part"],
  ];
  for (const [message, state, status] of cases) {
    terminal.sent.length = 0;
    channel.receive(message);
    assert.equal(tab.page_state, state, message);
    assert.equal(tab.status_message, status, message);
    assert.equal(terminal.sent.length, 1);
    assert.ok(terminal.sent[0].startsWith("/tab_state,{"));
    assert.equal(JSON.parse(terminal.sent[0].slice("/tab_state,".length)).status_message, status);
  }
});

test("a raw-text tab keeps its state to itself", () => {
  const { tab, channel, terminal } = connectedTab({ requestId: "R-1" });
  tab._is_raw_text_mode = true;
  terminal.sent.length = 0;
  channel.receive("/status,page_init");
  channel.receive('/tab_info,{"title":"T","url":"http://a.test/"}');
  assert.equal(tab.page_state, "page_init");
  assert.equal(tab.title, "T");
  assert.deepEqual(terminal.sent.filter((m) => m.startsWith("/tab_state,")), []);
});

test("a new channel gets the terminal size first, then its configuration", () => {
  const { channel } = connectedTab();
  assert.equal(channel.posted[0], "/tty_size,80,24");
  assert.ok(channel.posted[1].startsWith("/config,"));
  const config = JSON.parse(channel.posted[1].slice("/config,".length));
  assert.equal(config.http_server_mode_type, "interactive");
  assert.equal(config.start_time, undefined);
});

test("raw-text tabs get their own mode word and start time", () => {
  const { tab, channel } = connectedTab();
  const shared = { "http-server-mode": true };
  tab._is_raw_text_mode = true;
  tab.raw_text_mode_type = "html";
  tab.start_time = 1234;
  channel.posted.length = 0;
  tab.sendGlobalConfig(shared);
  const config = JSON.parse(channel.posted[0].slice("/config,".length));
  assert.equal(config.http_server_mode_type, "raw_text_html");
  assert.equal(config.start_time, 1234);
  assert.equal(shared.http_server_mode_type, undefined, "the shared configuration is not changed");
});

test("frames are relayed unchanged, commas inside JSON included", () => {
  const { channel, terminal } = connectedTab();
  const frames = [
    '/frame_text,{"meta":{"id":7},"text":["a",",","b"]}',
    '/frame_pixels,{"meta":{"id":7},"colours":[1,2,3]}',
  ];
  for (const frame of frames) {
    terminal.sent.length = 0;
    channel.receive(frame);
    assert.deepEqual(terminal.sent, [frame]);
  }
});

test("tab info updates title and address and reports the state", () => {
  const { tab, channel, terminal } = connectedTab();
  terminal.sent.length = 0;
  channel.receive('/tab_info,{"url":"http://b.test/","title":"B, and more"}');
  assert.equal(tab.title, "B, and more");
  assert.equal(JSON.parse(terminal.sent[0].slice(11)).uri, "http://b.test/");
});

test("raw text is wrapped with the request ID and the tab closed when others remain", async () => {
  const { channel, terminal } = connectedTab({ requestId: "ABC" });
  globalThis.browser.windows.getAll = async () => [{ id: 1, tabs: [{ id: 1 }, { id: 7 }] }];
  terminal.sent.length = 0;
  channel.receive('/raw_text,{"body":"Hello, world","page_load_duration":5}');
  await settle();
  const replies = terminal.sent.filter((m) => m.startsWith("/raw_text,"));
  assert.equal(replies.length, 1);
  const reply = JSON.parse(replies[0].slice("/raw_text,".length));
  assert.equal(reply.request_id, "ABC");
  // The page's own JSON text, as it came: no second pass over a page's text.
  assert.equal(reply.json, '{"body":"Hello, world","page_load_duration":5}');
  assert.deepEqual(globalThis.browser.calls.find((c) => c[0] === "tabs.remove"), ["tabs.remove", 7]);
});

test("raw text from a tab without a request ID sends nothing", async () => {
  const { channel, terminal } = connectedTab();
  globalThis.browser.windows.getAll = async () => [{ id: 1, tabs: [{ id: 7 }] }];
  terminal.sent.length = 0;
  channel.receive('/raw_text,{"body":"x"}');
  await settle();
  assert.deepEqual(terminal.sent, []);
  assert.equal(globalThis.browser.calls.some((c) => c[0] === "tabs.remove"), false, "the last tab stays");
});

test("unknown page commands and bad JSON are logged, not thrown", () => {
  const { channel, terminal } = connectedTab();
  terminal.sent.length = 0;
  channel.receive("/nonsense,1");
  channel.receive("/tab_info,{not json");
  assert.equal(terminal.sent[0], "Unknown command from tab to background,/nonsense,1");
  assert.match(terminal.sent[1], /undecodable JSON/);
});

test("a disconnected channel is forgotten", () => {
  const { tab, channel } = connectedTab();
  channel.disconnect();
  assert.equal(tab.channel, undefined);
});

test("first-run notice tabs are closed", () => {
  installFakeBrowser();
  const tab = new Tab(9);
  tab.title = "Firefox Privacy Notice — Mozilla";
  tab.postDOMLoadInit(fakeTerminal(), new BackgroundDimensions());
  assert.deepEqual(globalThis.browser.calls[0], ["tabs.remove", 9]);
});

test("a web page without a page script is reloaded a bounded number of times, then reported", () => {
  installFakeBrowser();
  const terminal = fakeTerminal();
  const tab = new Tab(4);
  tab.postDOMLoadInit(terminal, new BackgroundDimensions());
  const record = { id: 4, status: "complete", url: "http://img.test/a.png" };
  let now = 0;
  for (let i = 0; i < 10; i++) {
    tab.ensureConnectionToBackground(record, now);
    now += 5000;
  }
  const reloads = globalThis.browser.calls.filter((c) => c[0] === "tabs.reload");
  assert.equal(reloads.length, 2);
  assert.equal(tab.status_message, "Vantle cannot show this page: http://img.test/a.png");

  const internal = new Tab(5);
  for (let i = 0; i < 10; i++) internal.ensureConnectionToBackground({ id: 5, status: "complete", url: "about:blank" }, i * 5000);
  assert.equal(internal.status_message, undefined, "internal pages are left alone");
});
