// Starts `korrin serve` in a temporary home and Debian's Chromium for the browser tests.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startFakeModelServer } from "./fake_model_server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "../ui");

// Where the tests' screenshots go: ctest names a folder in the build; by hand, docs/screenshots.
export const screenshots = process.env.KORRIN_SCREENSHOTS ?? join(here, "../docs/screenshots");

// The flags this machine's Chromium needs as root and without outside network.
export const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// playwright-core is loaded only here, so the benchmarks that drive `korrin serve` without a
// browser need no npm packages.
export async function launchChromium() {
  const { chromium } = await import("playwright-core");
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
}

// The page's fixed texts, read from the page's own module so the tests compare with the same
// characters the page shows.
export async function pageTexts() {
  const source = await readFile(join(here, "../ui/page/texts.ts"), "utf8");
  return Object.fromEntries([...source.matchAll(/export const (\w+) = (".*");/g)].map((m) => [m[1], JSON.parse(m[2])]));
}

// The page's fixed texts of the main window and its views (generated from the product's texts).
export async function shellTexts() {
  const source = await readFile(join(here, "../ui/shell/texts.ts"), "utf8");
  const texts = {};
  for (const m of source.matchAll(/export const (\w+) =\s+([^;]*?)( as const)?;\n/gs)) texts[m[1]] = JSON.parse(m[2]);
  return texts;
}

// The badge labels of the signal tokens, as the core holds them.
export async function signalLabels() {
  const source = await readFile(join(here, "../src/session/reply_signal.h"), "utf8");
  const tokens = Object.fromEntries(
    [...source.matchAll(/std::string_view (\w+) = "(\[\w+\])"/g)].map((m) => [m[1], m[2]]),
  );
  return Object.fromEntries(
    [...source.matchAll(/\{SignalToken::(\w+), "([^"]+)"/g)].map((m) => [tokens[m[1]], m[2]]),
  );
}

// Fills a text's {placeholders}.
export function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

// The services' key variables stay out of the tests: a key comes only from the settings.
const keyVariables = ["ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"];

// Runs `korrin serve --port 0` and resolves once it printed its address.
export async function startServe() {
  const binary = process.env.KORRIN_BINARY;
  if (!binary) throw new Error("KORRIN_BINARY must name the korrin executable");
  const home = await mkdtemp(join(tmpdir(), "korrin-e2e-"));
  const environment = { ...process.env };
  for (const name of keyVariables) delete environment[name];
  const runEnvironment = {
    ...environment,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    // Never fetch the sentence encoder from the internet in a test.
    KORRIN_MODEL_HUB_URL: "http://127.0.0.1:1",
  };
  const child = spawn(binary, ["serve", "--port", "0"], { env: runEnvironment, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const address = await new Promise((resolve, reject) => {
    let stdout = "";
    const timer = setTimeout(() => reject(new Error(`korrin serve printed no address: ${stdout} ${stderr}`)), 20000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const match = stdout.match(/(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`korrin serve ended with ${code}: ${stderr}`)));
  });
  const url = new URL(address);
  return {
    address,
    // The temporary home of the run (removed by stop()): its data folder holds the knowledge base.
    home,
    // The process, for benchmarks that read its memory in /proc.
    pid: child.pid,
    origin: url.origin,
    token: url.searchParams.get("token"),
    stderr: () => stderr,
    // The log file of the run, where refused requests are noted.
    log: () => readFile(join(home, "data", "app.korrin.desktop", "logs", "korrin.log"), "utf8"),
    // Runs another korrin process (`["config", "set", …]`) on the same data folder, as a user beside
    // the page would; resolves with its exit code and output.
    run(args) {
      return new Promise((resolve, reject) => {
        const other = spawn(binary, args, { env: runEnvironment, stdio: ["ignore", "pipe", "pipe"] });
        let out = "";
        let err = "";
        other.stdout.on("data", (chunk) => (out += chunk));
        other.stderr.on("data", (chunk) => (err += chunk));
        other.on("error", reject);
        other.on("exit", (code) => resolve({ code, stdout: out, stderr: err }));
      });
    },
    async invoke(command, args = {}) {
      const response = await fetch(`${url.origin}/api/invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Korrin-Token": url.searchParams.get("token") },
        body: JSON.stringify({ id: 1, command, args }),
      });
      return response.json();
    },
    async stop() {
      const ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
      child.kill("SIGTERM");
      const result = await ended;
      await rm(home, { recursive: true, force: true });
      return result;
    },
  };
}

// Page modules bundled from ui/ with the page's own esbuild, for Node: `exports` is the text of an
// entry module relative to ui/ (`'export * from "./shell/texts";'`). The tests then compare with
// the very characters and rules the page holds.
export async function pageModules(exports) {
  const esbuild = await import(pathToFileURL(join(ui, "node_modules/esbuild/lib/main.js")));
  const folder = await mkdtemp(join(tmpdir(), "korrin-page-modules-"));
  const outfile = join(folder, "modules.mjs");
  try {
    await (esbuild.build ?? esbuild.default.build)({
      stdin: { contents: exports, resolveDir: ui, loader: "ts" },
      bundle: true,
      format: "esm",
      platform: "node",
      jsx: "automatic",
      jsxImportSource: "preact",
      outfile,
      logLevel: "warning",
    });
    return { ...(await import(pathToFileURL(outfile))) };
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}

// What a file of browser tests starts once: the fake model server (when asked for), `korrin
// serve` and Chromium; `stopKorrin` ends them, and `korrin serve` must end cleanly on SIGTERM.
export async function startKorrin({ fakeServer = false } = {}) {
  const fake = fakeServer ? await startFakeModelServer() : undefined;
  const serve = await startServe();
  const browser = await launchChromium();
  await mkdir(screenshots, { recursive: true });
  return { fake, serve, browser };
}

export async function stopKorrin({ fake, serve, browser }) {
  await browser?.close();
  if (serve) {
    const { code } = await serve.stop();
    assert.equal(code, 0, "korrin serve ends cleanly on SIGTERM");
  }
  await fake?.stop();
}
