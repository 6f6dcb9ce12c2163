import { describe, test, afterEach } from "node:test";
import assert from "node:assert/strict";
import CommonMixin, {
  pageFlags,
  configValue,
  configNumber,
  configFlag,
  setLoggingFromConfig,
} from "../../src/dom/common_mixin.js";
import { mixins } from "../../src/utils/index.js";
import { FakePort } from "./page_fixture.js";

class Page extends mixins(CommonMixin) {
  constructor(channel) {
    super();
    this.channel = channel;
  }
}

// An own property shadows the clock: on some Node versions the one
// `performance` inherits cannot be assigned.
afterEach(() => {
  delete performance.now;
  pageFlags.is_first_frame_finished = false;
});

// A clock that moves `step` ms each time it is read.
function steppingClock(step) {
  let now = 0;
  Object.defineProperty(performance, "now", {
    configurable: true,
    value: () => {
      const value = now;
      now += step;
      return value;
    },
  });
}

describe("sending and logging", () => {
  test("without a channel everything is dropped", () => {
    const page = new Page(undefined);
    page.sendMessage("/x");
    page.log("y");
    page.logError(new Error("z"));
  });

  test("a log line is the channel's name and the items", () => {
    const port = new FakePort("42");
    new Page(port).log("Unknown command sent to tab", "/bogus,1");
    assert.deepEqual(port.sent, ['/log,["42","Unknown command sent to tab","/bogus,1"]']);
  });

  test("an item that cannot be written as JSON does not break the log", () => {
    const port = new FakePort("1");
    const cyclic = {};
    cyclic.self = cyclic;
    new Page(port).log("x", cyclic);
    assert.deepEqual(port.logLines(), [["x", "[object Object]"]]);
  });

  test("a configuration without --debug stops the log lines, and only that", () => {
    const cases = [
      { config: { debug: false }, sent: 0 },
      { config: { debug: "false" }, sent: 0 },
      { config: { debug: true }, sent: 1 },
      { config: {}, sent: 1 },
    ];
    try {
      for (const c of cases) {
        const port = new FakePort("1");
        setLoggingFromConfig(c.config);
        new Page(port).log("x");
        assert.equal(port.sent.length, c.sent, JSON.stringify(c.config));
      }
    } finally {
      pageFlags.is_logging = true;
    }
  });

  test("a port that went away does not throw", () => {
    const port = new FakePort("1");
    port.postMessage = () => {
      throw new Error("Attempt to postMessage on disconnected port");
    };
    new Page(port).sendMessage("/x");
  });

  const errors = [
    {
      name: "an Error with Firefox's file and line",
      error: Object.assign(new TypeError("x is null"), { fileName: "content.js", lineNumber: 12 }),
      lines: ["'TypeError' x is null", "@content.js:12"],
    },
    { name: "a thrown text", error: "plain text", lines: ["'string' plain text", "@undefined:undefined", ""] },
  ];
  for (const c of errors) {
    test(`an error is three lines: ${c.name}`, () => {
      const port = new FakePort("1");
      new Page(port).logError(c.error);
      const lines = port.logTexts();
      assert.equal(lines.length, 3);
      assert.deepEqual(lines.slice(0, c.lines.length), c.lines);
    });
  }
});

describe("timed steps", () => {
  const cases = [
    { name: "a slow step before the first frame is logged", step: 11, finished: false, logged: true },
    { name: "a quick step is not", step: 10, finished: false, logged: false },
    { name: "a slow step after the first frame is not", step: 50, finished: true, logged: false },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const port = new FakePort("1");
      pageFlags.is_first_frame_finished = c.finished;
      steppingClock(c.step);
      const result = new Page(port).timeIt("tree walker", () => "done");
      assert.equal(result, "done");
      assert.deepEqual(port.logLines(), c.logged ? [[[`tree walker: ${c.step}ms`]]] : []);
    });
  }
});

describe("configuration look-ups", () => {
  const config = {
    "http-server-mode": "true",
    "http-server": { render_delay: "30", jpeg_compression: 0.5, header: null },
    vantle: { use_experimental_text_visibility: true },
  };
  test("dotted keys, text forms and fallbacks", () => {
    assert.equal(configNumber(config, "http-server.render_delay", 100), 30);
    assert.equal(configNumber(config, "http-server.jpeg_compression", 0.9), 0.5);
    assert.equal(configNumber(config, "http-server.missing", 100), 100);
    assert.equal(configNumber({ "http-server": { render_delay: "soon" } }, "http-server.render_delay", 100), 100);
    assert.equal(configValue(config, "http-server.header", ""), "");
    assert.equal(configValue(config, "vantle.use_experimental_text_visibility.deeper", "x"), "x");
    assert.equal(configValue(undefined, "a.b", 1), 1);
    assert.equal(configFlag(config, "http-server-mode"), true);
    assert.equal(configFlag(config, "vantle.use_experimental_text_visibility"), true);
    assert.equal(configFlag({}, "http-server-mode"), false);
  });
});
