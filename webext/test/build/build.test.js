// The bundler's output is what Firefox loads: classic scripts with every
// dependency inside. Each case bundles a small entry and runs the result
// in a fresh script context that has no module loader and no require().
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import vm from "node:vm";
import { bundleScript, bundleAll, bundles } from "../../build.mjs";

let dir;
before(() => {
  dir = mkdtempSync(path.join(tmpdir(), "vantle-build-test-"));
});
after(() => {
  rmSync(dir, { recursive: true, force: true });
});

async function bundleAndRun(contents) {
  const outfile = path.join(dir, `out-${Math.random().toString(16).slice(2)}.js`);
  await bundleScript({ entry: "src/probe.js", contents, outfile });
  const code = readFileSync(outfile, "utf8");
  const context = vm.createContext({ results: {} });
  new vm.Script(code, { filename: outfile }).runInContext(context);
  return { code, results: context.results };
}

describe("bundled scripts", () => {
  const cases = [
    {
      name: "the shared utility module",
      contents: `import { snap, ensureEven, rebuildArgsToSingleArg, mixins } from "./src/utils/index.js";
        const C = mixins((b) => class extends b { f() { return 1; } });
        results.value = [snap(-2.5), ensureEven(123.4), rebuildArgsToSingleArg(["/a", "b", "c"]), new C().f()];`,
      expected: [-2, 124, "b,c", 1],
    },
    {
      name: "lodash functions the scripts use",
      contents: `import debounce from "lodash/debounce";
        import clone from "lodash/clone";
        import includes from "lodash/includes";
        const original = { a: [1] };
        const copy = clone(original);
        results.value = [typeof debounce(() => {}, 10).cancel, copy !== original, copy.a === original.a, includes([1, 2], 2)];`,
      expected: ["function", true, true, true],
    },
    {
      name: "strip-ansi (an ES module package)",
      contents: `import stripAnsi from "strip-ansi";
        results.value = stripAnsi("\\u001b[31mred\\u001b[39m and \\u001b]8;;http://x\\u0007link\\u001b]8;;\\u0007");`,
      expected: "red and link",
    },
  ];
  for (const { name, contents, expected } of cases) {
    test(name, async () => {
      const { code, results } = await bundleAndRun(contents);
      // Values from the script context have that context's prototypes.
      assert.deepEqual(JSON.parse(JSON.stringify(results.value)), expected);
      assert.doesNotMatch(code, /^\s*(import|export)\s/m);
    });
  }

  test("a broken entry fails the build with its location", async () => {
    await assert.rejects(
      bundleScript({ entry: "src/broken.js", contents: "const = 1;", outfile: path.join(dir, "broken.js") }),
      (error) => Array.isArray(error.errors) && error.errors[0].location.file === "src/broken.js",
    );
  });

  test("a missing import fails the build", async () => {
    await assert.rejects(
      bundleScript({
        entry: "src/missing.js",
        contents: `import x from "./src/no/such/module.js"; results.x = x;`,
        outfile: path.join(dir, "missing.js"),
      }),
    );
  });
});

describe("bundleAll", () => {
  test("writes both scripts, the same bytes every time", async () => {
    const first = path.join(dir, "first");
    const second = path.join(dir, "second");
    await bundleAll(first);
    await bundleAll(second);
    assert.deepEqual(
      bundles.map((b) => b.out),
      ["background.js", "content.js"],
    );
    for (const { out } of bundles) {
      const a = readFileSync(path.join(first, out));
      const b = readFileSync(path.join(second, out));
      assert.ok(a.equals(b), `${out} differs between builds`);
      assert.doesNotMatch(a.toString("utf8"), new RegExp(dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
    }
  });
});
