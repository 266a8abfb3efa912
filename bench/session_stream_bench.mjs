// The page's cost of one streamed chunk, in Chromium against `korrin serve`: a session that
// already holds 10 messages and one that holds 300 (about 200,000 characters) each receive 2,000
// append patches into a growing reply, one patch per task at a steady pace, as the event stream
// delivers them. Per chunk it measures the main-thread time from the event's arrival until the
// page has applied it and drawn the bubble's new text into the document (event parsing, the
// store, the view); over the whole run it takes the main thread's task, layout and style time
// from Chromium's own counters, which includes the frames' drawing (coalesced to one per frame).
//
// The events are those the core sends (docs/bridge.md: a snapshot, then appends), handed to the
// page's own event-stream handler: the page's code path is the real one from there on, while the
// core's side of the same stream is measured by the C++ benchmarks.
//
// Usage: node bench/session_stream_bench.mjs KORRIN   (KORRIN_BENCH_CHUNKS to change 2,000)
import { launchChromium, startServe } from "../e2e/korrin_serve.mjs";

process.env.KORRIN_BINARY = process.argv[2] ?? process.env.KORRIN_BINARY;
const chunks = Number(process.env.KORRIN_BENCH_CHUNKS ?? 2000);
const sessionSizes = [10, 300];
const charactersPerMessage = 666;

// Replaces the page's EventSource by one the benchmark feeds; the page cannot tell the difference.
function installFeedableEvents() {
  window.EventSource = class {
    constructor(url) {
      this.url = url;
      this.onopen = null;
      this.onmessage = null;
      window.__benchEvents = this;
      setTimeout(() => this.onopen?.({}), 0);
    }
    close() {}
  };
}

// Runs inside the page: shows a running session of `messageCount` messages and a growing reply.
async function prepareInPage({ messageCount, charactersPerMessage }) {
  const source = window.__benchEvents;
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const words = ["Lösung", "Kosten", "Risiko", "Schritt", "Plan", "Annahme", "Einwand", "Grenze"];
  const sentence = (seed, length) => {
    let text = "";
    for (let i = 0; text.length < length; i++) text += (i ? " " : "") + words[(seed + i * 7) % words.length];
    return text.slice(0, length);
  };
  const messages = [];
  for (let i = 0; i < messageCount; i++) {
    const text = sentence(i, charactersPerMessage);
    messages.push({
      id: `m${i}`,
      agent: i % 2 ? "devil" : "constructor",
      text,
      cycle: 0,
      round: Math.floor(i / 2),
      timestamp: 1742000000000 + i,
      body: text,
      signal: i % 2 ? "[CHALLENGING]" : "[ELABORATING]",
      signalLabel: i % 2 ? "Hinterfragt" : "Denkt weiter",
    });
  }
  const growing = { id: "growing", agent: "constructor", text: "", cycle: 0, round: messageCount, timestamp: 1742000001000, body: "", signal: null, signalLabel: null };
  messages.push(growing);
  const session = {
    id: "1742000000000",
    problem: "Wie plane ich einen Umzug?",
    status: "running",
    currentCycle: 0,
    currentRound: Math.floor(messageCount / 2),
    messages,
    currentSolution: "",
    teacherFeedbacks: [],
    finalScore: 0,
    terminationReason: "",
    argumentCount: 0,
    sessionPath: "",
  };
  // The page asked `session.snapshot` at start and holds seq 0; the stream goes on from there.
  let seq = 1;
  source.onmessage({ data: JSON.stringify({ event: "session:patch", payload: { seq, op: "snapshot", session, extensionPending: false } }) });
  await frame();
  await frame();
  window.__bench = { seq, body: 0, chunk: 0, times: [], words };
  return document.querySelectorAll("[data-testid=message]").length;
}

// Runs inside the page: streams the next `count` chunks, one per task every `pauseMs`, and
// measures each. Every 40th chunk starts a new paragraph, as replies do.
async function streamInPage({ count, pauseMs }) {
  const source = window.__benchEvents;
  const bench = window.__bench;
  for (let n = 0; n < count; n++) {
    const i = bench.chunk++;
    const text = `${i % 40 === 39 ? "\n\n" : " "}${bench.words[i % bench.words.length]}`;
    const data = JSON.stringify({
      event: "session:patch",
      payload: { seq: ++bench.seq, op: "append", messageId: "growing", text, bodyFrom: bench.body, bodyTail: text, signal: null, signalLabel: null },
    });
    bench.body += text.length;
    // One event per task, as the event stream delivers them; the view draws in a microtask of
    // the same task, which the measurement waits for.
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
    const start = performance.now();
    source.onmessage({ data });
    await Promise.resolve();
    bench.times.push(performance.now() - start);
  }
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const bubble = document.querySelector('[data-message-id="growing"] [data-testid=message-body]');
  return { times: bench.times, finalLength: bubble.textContent.length, expectedLength: bench.body };
}

function percentile(sorted, share) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
}

function metric(metrics, name) {
  return metrics.metrics.find((entry) => entry.name === name)?.value ?? 0;
}

const serve = await startServe();
const browser = await launchChromium();
// Both sessions stream in turns of 100 chunks, so a busy moment of the machine falls on both.
const block = 100;
const pauseMs = 8;
const runs = [];
try {
  for (const messageCount of sessionSizes) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    // A cross-origin isolated page gets the fine timer (5 µs instead of 100 µs steps).
    await page.route("**/*", async (route) => {
      const response = await route.fetch();
      await route.fulfill({
        response,
        headers: { ...response.headers(), "cross-origin-opener-policy": "same-origin", "cross-origin-embedder-policy": "require-corp" },
      });
    });
    await page.addInitScript(installFeedableEvents);
    await page.goto(serve.address);
    await page.waitForSelector("[data-testid=problem-input]");
    if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error("the page is not cross-origin isolated");
    const shown = await page.evaluate(prepareInPage, { messageCount, charactersPerMessage });
    if (shown !== messageCount + 1) throw new Error(`the page shows ${shown} messages, not ${messageCount + 1}`);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    runs.push({ messageCount, page, cdp, metrics: { before: await cdp.send("Performance.getMetrics") } });
  }
  for (let done = 0; done < chunks; done += block) {
    for (const run of runs) run.result = await run.page.evaluate(streamInPage, { count: Math.min(block, chunks - done), pauseMs });
  }
  for (const run of runs) run.metrics.after = await run.cdp.send("Performance.getMetrics");
} finally {
  await browser.close();
  await serve.stop();
}

const results = runs.map(({ messageCount, result, metrics }) => {
  if (result.finalLength !== result.expectedLength)
    throw new Error(`the bubble holds ${result.finalLength} characters, not ${result.expectedLength}`);
  const sorted = [...result.times].sort((a, b) => a - b);
  const perChunk = (name) => ((metric(metrics.after, name) - metric(metrics.before, name)) * 1000) / chunks;
  return {
    messageCount,
    characters: messageCount * charactersPerMessage,
    median: percentile(sorted, 0.5),
    p95: percentile(sorted, 0.95),
    max: sorted[sorted.length - 1],
    scriptPerChunk: perChunk("ScriptDuration"),
    layoutPerChunk: perChunk("LayoutDuration") + perChunk("RecalcStyleDuration"),
  };
});

for (const r of results) {
  console.log(
    `session of ${r.messageCount} messages (${r.characters} characters), ${chunks} chunks: ` +
      `per chunk median ${r.median.toFixed(3)} ms, p95 ${r.p95.toFixed(3)} ms, max ${r.max.toFixed(2)} ms; ` +
      `over the run per chunk: script ${r.scriptPerChunk.toFixed(3)} ms, layout and style ${r.layoutPerChunk.toFixed(3)} ms`,
  );
}
const [small, large] = results;
const ratio = large.p95 / small.p95;
console.log(`p95 ratio 300/10: ${ratio.toFixed(2)} (limit 1.2); p95 at 300 messages ${large.p95.toFixed(3)} ms (limit 2 ms)`);
if (ratio > 1.2 || large.p95 > 2) process.exitCode = 1;
