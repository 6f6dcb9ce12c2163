// Bundles the extension's two scripts: ES modules in, one self-contained
// script each out (Firefox loads background and content scripts as classic
// scripts, so the bundles are IIFEs).
//
//   node build.mjs [--outdir DIR]
//
// DIR defaults to dist/. A script whose entry file does not exist yet is
// bundled from an empty placeholder so the rest of the extension still
// builds and installs.
import { build } from "esbuild";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export const bundles = [
  { entry: "src/background/index.js", out: "background.js" },
  { entry: "src/dom/index.js", out: "content.js" },
];

function parseArgs(argv) {
  const options = { outdir: path.join(here, "dist") };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--outdir" && i + 1 < argv.length) {
      options.outdir = path.resolve(argv[++i]);
    } else {
      throw new Error(`unknown argument: ${argv[i]}`);
    }
  }
  return options;
}

export async function bundleAll(outdir) {
  for (const { entry, out } of bundles) {
    const entryPath = path.join(here, entry);
    const common = {
      bundle: true,
      format: "iife",
      platform: "browser",
      target: ["firefox115"],
      outfile: path.join(outdir, out),
      // The same input gives the same bytes: no absolute paths, no dates.
      legalComments: "none",
      charset: "utf8",
      logLevel: "warning",
      absWorkingDir: here,
    };
    if (existsSync(entryPath)) {
      await build({ ...common, entryPoints: [entry] });
    } else {
      await build({
        ...common,
        stdin: {
          contents: `// ${entry} is not written yet.\n`,
          resolveDir: here,
          sourcefile: entry,
        },
      });
    }
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const { outdir } = parseArgs(process.argv.slice(2));
    await bundleAll(outdir);
  } catch (error) {
    console.error(`build.mjs: ${error.message}`);
    process.exit(1);
  }
}
