// The page's cost of one streamed chunk, in Chromium against `korrin serve`. Two comparisons:
// - a session that already holds 10 messages and one that holds 300 (about 200,000 characters)
//   each receive 2,000 append patches into a growing reply, five runs in a row;
// - a growing reply that already holds 1,000 characters and one that holds 100,000, in a session
//   of 10 messages, each receive 2,000 append patches.
// Patches come one per task at a steady pace, as the event stream delivers them. Per chunk it
// measures the main-thread time from the event's arrival until the page has applied it and drawn
// the bubble's new text into the document (event parsing, the store, the view); over the whole run
// it takes the main thread's task, layout and style time from Chromium's own counters, which
// includes the frames' drawing (coalesced to one per frame).
//
// The events are those the core sends (docs/bridge.md: a snapshot, then appends), handed to the
// page's own event-stream handler: the page's code path is the real one from there on, while the
// core's side of the same stream is measured by the C++ benchmarks.
//
// Usage: node bench/session_stream_bench.mjs KORRIN
//   KORRIN_BENCH_CHUNKS changes the 2,000 chunks, KORRIN_BENCH_RUNS the five runs.
import { launchChromium, startServe } from "../e2e/korrin_serve.mjs";

process.env.KORRIN_BINARY = process.argv[2] ?? process.env.KORRIN_BINARY;
const chunks = Number(process.env.KORRIN_BENCH_CHUNKS ?? 2000);
const sessionRuns = Number(process.env.KORRIN_BENCH_RUNS ?? 5);
const sessionSizes = [10, 300];
const replyLengths = [1000, 100000];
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

// Runs inside the page: shows a running session of `messageCount` messages and a growing reply
// that already holds `replyLength` characters, in paragraphs of about 300.
async function prepareInPage({ messageCount, charactersPerMessage, replyLength }) {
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
  let reply = "";
  for (let i = 0; reply.length < replyLength; i++) reply += (i ? "\n\n" : "") + sentence(i, 300);
  reply = reply.slice(0, replyLength);
  const growing = { id: "growing", agent: "constructor", text: reply, cycle: 0, round: messageCount, timestamp: 1742000001000, body: reply, signal: null, signalLabel: null };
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
  // The page applies it once its own snapshot request is answered, which a busy machine delays.
  for (let i = 0; i < 500 && document.querySelectorAll("[data-testid=message]").length <= messageCount; i++) await frame();
  await frame();
  window.__bench = { seq, body: reply.length, chunk: 0, times: [], words };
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

// Opens the page on a session as `prepareInPage` builds it, ready to count Chromium's work.
async function openPage(browser, serve, { messageCount, replyLength }) {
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
  const shown = await page.evaluate(prepareInPage, { messageCount, charactersPerMessage, replyLength });
  if (shown !== messageCount + 1) throw new Error(`the page shows ${shown} messages, not ${messageCount + 1}`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  return { messageCount, replyLength, page, cdp, metrics: { before: await cdp.send("Performance.getMetrics") } };
}

// Streams the chunks into every page in turns of 20, so a busy moment of the machine falls on all
// of them, and sums up each page's run.
async function streamAll(runs) {
  const block = 20;
  const pauseMs = 8;
  for (let done = 0; done < chunks; done += block) {
    for (const run of runs) run.result = await run.page.evaluate(streamInPage, { count: Math.min(block, chunks - done), pauseMs });
  }
  for (const run of runs) {
    run.metrics.after = await run.cdp.send("Performance.getMetrics");
    await run.page.close();
  }
  return runs.map(({ messageCount, replyLength, result, metrics }) => {
    if (result.finalLength !== result.expectedLength)
      throw new Error(`the bubble holds ${result.finalLength} characters, not ${result.expectedLength}`);
    const sorted = [...result.times].sort((a, b) => a - b);
    const delta = (name) => metric(metrics.after, name) - metric(metrics.before, name);
    const perChunk = (name) => (delta(name) * 1000) / chunks;
    return {
      messageCount,
      replyLength,
      characters: messageCount * charactersPerMessage,
      median: percentile(sorted, 0.5),
      p95: percentile(sorted, 0.95),
      max: sorted[sorted.length - 1],
      scriptPerChunk: perChunk("ScriptDuration"),
      layoutPerChunk: perChunk("LayoutDuration") + perChunk("RecalcStyleDuration"),
      // A slower frame makes fewer frames, and fewer layout passes per chunk: the cost of one pass
      // tells the two apart.
      layoutPasses: delta("LayoutCount") / chunks,
      layoutPerPass: (delta("LayoutDuration") * 1000) / Math.max(1, delta("LayoutCount")),
    };
  });
}

function describe(r) {
  return (
    `per chunk median ${r.median.toFixed(3)} ms, p95 ${r.p95.toFixed(3)} ms, max ${r.max.toFixed(2)} ms; ` +
    `over the run per chunk: script ${r.scriptPerChunk.toFixed(3)} ms, layout and style ${r.layoutPerChunk.toFixed(3)} ms ` +
    `(${r.layoutPasses.toFixed(2)} layout passes of ${r.layoutPerPass.toFixed(3)} ms)`
  );
}

const serve = await startServe();
const browser = await launchChromium();
const sessionRatios = [];
let replyRatio;
let passRatio;
try {
  for (let run = 1; run <= sessionRuns; run++) {
    const pages = [];
    for (const messageCount of sessionSizes) pages.push(await openPage(browser, serve, { messageCount, replyLength: 0 }));
    const [small, large] = await streamAll(pages);
    for (const r of [small, large])
      console.log(`run ${run}: session of ${r.messageCount} messages (${r.characters} characters), ${chunks} chunks: ${describe(r)}`);
    const ratio = large.p95 / small.p95;
    sessionRatios.push({ ratio, large });
    console.log(`run ${run}: p95 ratio 300/10: ${ratio.toFixed(2)} (limit 1.2); p95 at 300 messages ${large.p95.toFixed(3)} ms (limit 2 ms)`);
  }
  const pages = [];
  for (const replyLength of replyLengths) pages.push(await openPage(browser, serve, { messageCount: sessionSizes[0], replyLength }));
  const [short, long] = await streamAll(pages);
  for (const r of [short, long])
    console.log(`reply of ${r.replyLength} characters before the chunks, ${chunks} chunks: ${describe(r)}`);
  replyRatio = long.layoutPerChunk / short.layoutPerChunk;
  passRatio = long.layoutPerPass / short.layoutPerPass;
} finally {
  await browser.close();
  await serve.stop();
}

console.log(`p95 ratios 300/10 of the ${sessionRuns} runs: ${sessionRatios.map(({ ratio }) => ratio.toFixed(2)).join(", ")} (limit 1.2 each)`);
console.log(
  `layout and style per chunk, reply of 100,000 / of 1,000 characters: ${replyRatio.toFixed(2)} (limit 1.3); ` +
    `one layout pass: ${passRatio.toFixed(2)}`,
);
if (sessionRatios.some(({ ratio, large }) => ratio > 1.2 || large.p95 > 2) || replyRatio > 1.3) process.exitCode = 1;
