// Bundles the extension's two scripts: ES modules in, one self-contained
// script each out (Firefox loads background and content scripts as classic
// scripts, so the bundles are IIFEs).
//
//   node build.mjs [--outdir DIR]
//
// DIR defaults to dist/. A script whose entry file does not exist yet is
// bundled from an empty placeholder so the rest of the extension still
// builds and installs.
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export const bundles = [
  { entry: "src/background/index.js", out: "background.js" },
  { entry: "src/dom/index.js", out: "content.js" },
];

async function loadEsbuild() {
  try {
    return await import("esbuild");
  } catch (error) {
    throw new Error(
      `esbuild is not installed (${error.code ?? error.message}): run \`npm ci\` in webext/ (tools/deps.sh does)`,
    );
  }
}

// Bundles one script. `entry` is a path relative to webext/; when
// `contents` is given it is bundled instead, as if it were that file.
export async function bundleScript({ entry, contents, outfile }) {
  const { build } = await loadEsbuild();
  const options = {
    bundle: true,
    format: "iife",
    platform: "browser",
    target: ["firefox115"],
    outfile,
    // The same input gives the same bytes: no absolute paths, no dates.
    legalComments: "none",
    charset: "utf8",
    logLevel: "silent",
    absWorkingDir: here,
    write: true,
  };
  if (contents !== undefined) {
    options.stdin = { contents, resolveDir: here, sourcefile: entry };
  } else {
    options.entryPoints = [entry];
  }
  await build(options);
}

export async function bundleAll(outdir) {
  for (const { entry, out } of bundles) {
    const outfile = path.join(outdir, out);
    if (existsSync(path.join(here, entry))) {
      await bundleScript({ entry, outfile });
    } else {
      await bundleScript({ entry, contents: `// ${entry} is not written yet.\n`, outfile });
    }
  }
}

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

function describe(error) {
  // esbuild reports every problem with its file and line.
  if (Array.isArray(error.errors) && error.errors.length > 0) {
    return error.errors
      .map((e) => (e.location ? `${e.location.file}:${e.location.line}:${e.location.column}: ${e.text}` : e.text))
      .join("\n");
  }
  return error.message;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const { outdir } = parseArgs(process.argv.slice(2));
    await bundleAll(outdir);
  } catch (error) {
    console.error(`build.mjs: ${describe(error)}`);
    process.exit(1);
  }
}
