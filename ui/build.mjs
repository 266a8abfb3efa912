// Bundles the page for embedding: index.html, main.css, the start-up script main.js and the
// application module as its own chunk (the start-up script loads it asynchronously).
// Usage: node build.mjs --outdir DIR
import * as esbuild from "esbuild";
import { copyFile, mkdir, rm } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const flag = process.argv.indexOf("--outdir");
if (flag < 0 || !process.argv[flag + 1]) {
  console.error("usage: node build.mjs --outdir DIR");
  process.exit(2);
}
const outdir = resolve(process.argv[flag + 1]);

await rm(outdir, { recursive: true, force: true });
await mkdir(outdir, { recursive: true });
await esbuild.build({
  entryPoints: { main: join(here, "page/main.tsx") },
  outdir,
  bundle: true,
  splitting: true,
  format: "esm",
  target: "es2022",
  minify: true,
  jsx: "automatic",
  jsxImportSource: "preact",
  entryNames: "[name]",
  chunkNames: "chunks/[name]-[hash]",
  logLevel: "warning",
  legalComments: "none",
});
await esbuild.build({
  entryPoints: { main: join(here, "page/styles.css") },
  outdir,
  bundle: true,
  minify: true,
  logLevel: "warning",
});
await copyFile(join(here, "index.html"), join(outdir, "index.html"));
