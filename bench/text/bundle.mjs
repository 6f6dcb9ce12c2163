// Bundles the page side of the text benchmark against an extension source
// tree (ours by default, or an older copy to compare with).
//
//   node bench/text/bundle.mjs OUTFILE [SRC_DIR]
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = path.dirname(fileURLToPath(import.meta.url));
const webext = path.join(here, "..", "..", "webext");
const [outfile, srcArg] = process.argv.slice(2);
const src = path.resolve(srcArg || path.join(webext, "src"));
const require = createRequire(path.join(webext, "package.json"));
const { build } = require("esbuild");

await build({
  stdin: {
    contents: `import entry from ${JSON.stringify(path.join(here, "page_entry.js"))};
import PageDimensions from ${JSON.stringify(path.join(src, "dom", "dimensions.js"))};
import TextBuilder from ${JSON.stringify(path.join(src, "dom", "text_builder.js"))};
entry(PageDimensions, TextBuilder);`,
    resolveDir: here,
    loader: "js",
  },
  bundle: true,
  format: "iife",
  platform: "browser",
  target: ["firefox115"],
  outfile,
  nodePaths: [path.join(webext, "node_modules")],
  logLevel: "warning",
});
