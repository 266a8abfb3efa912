// What a session cost and how it converged, in Chromium against `korrin serve` and the fake model
// server: the status bar's tokens and cost during the run, the "Nutzung" popover per role, the
// models in the column headers and the convergence chart per cycle. Agents and teacher run on a
// priced Claude model whose streams report their usage (hand-made streams with known counts); the
// claim extraction runs on an OpenAI model whose stream reports none, so its counts are estimates.
import assert from "node:assert/strict";
import { copyFile, mkdir } from "node:fs/promises";
import { dirname, join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { fileURLToPath } from "node:url";
import { pageModules, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));

let serve;
let fake;
let browser;
let shell;
let page;
// The page's own texts and number forms, bundled from ui/.
let ui;

const constructorPrompt = "analytischer Konstrukteur";
const criticPrompt = "analytischer Kritiker";
const teacherPrompt = "Lehrer-Agent";
const extractionPrompt = "Extrahiere alle atomaren Argumente";

// What the fake Claude reports per request of each role, and the price of its model.
const reported = {
  constructor: { input: 1234, output: 356 },
  devil: { input: 1510, output: 287 },
  teacher: { input: 2402, output: 181 },
};
const pricedModel = "fake-sonnet";
const price = { input: 3, output: 15 };
const unpricedModel = "fake-mini";

// A Claude stream as the service sends it, with the usage in message_start and message_delta.
function claudeStream(texts, usage) {
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  return [
    event("message_start", {
      type: "message_start",
      message: { id: "msg_usage", type: "message", role: "assistant", model: pricedModel, content: [], stop_reason: null, usage: { input_tokens: usage.input, output_tokens: 1 } },
    }),
    event("content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
    ...texts.map((text) => event("content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } })),
    event("content_block_stop", { type: "content_block_stop", index: 0 }),
    event("message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: usage.output } }),
    event("message_stop", { type: "message_stop" }),
  ].join("");
}

function claudeReply(system, texts, usage, extra = {}) {
  return { match: { system }, reply: { body: claudeStream(texts, usage), contentType: "text/event-stream", ...extra } };
}

// Claims that differ from turn to turn, so the cycle's claims fall into clusters.
const claimSets = [
  ["Der Umzug braucht einen festen Zeitplan mit Puffer", "Die Kosten der Spedition müssen vorher feststehen", "Kartons werden nach Räumen beschriftet"],
  ["Ein Halteverbot vor dem Haus muss beantragt werden", "Die Helfer brauchen eine klare Aufgabenliste", "Zerbrechliches reist im eigenen Auto"],
  ["Die alte Wohnung wird besenrein übergeben", "Zählerstände werden am Umzugstag notiert", "Die neue Adresse geht an Bank und Versicherung"],
  ["Der Zeitplan hält nur mit zwei freien Reservetagen", "Die Spedition haftet nur für selbst gepackte Kisten", "Ein Umzug im Winter kostet weniger"],
  ["Internet muss vier Wochen vorher bestellt werden", "Möbel werden vorher ausgemessen", "Der Schlüsseltermin braucht ein Protokoll"],
  ["Die Nachsendung der Post läuft sechs Monate", "Kinder brauchen am Tag eine Betreuung", "Werkzeug bleibt griffbereit im Auto"],
];

function extractionReplies() {
  const once = claimSets.map((claims) => ({ match: { system: extractionPrompt, times: 1 }, reply: { texts: [JSON.stringify(claims)] } }));
  // Later turns repeat the first set.
  return [...once, { match: { system: extractionPrompt }, reply: { texts: [JSON.stringify(claimSets[0])] } }];
}

const teacherAnswer = {
  score: 64,
  breakdown: { vollstaendigkeit: 13, umsetzbarkeit: 14, robustheit: 11, tiefe: 12, konsistenz: 14 },
  approved: false,
  feedback: "Die Kosten und der Zeitplan fehlen noch.",
  missing_aspects: ["Kosten", "Zeitplan"],
};

function sessionScript({ delayMs = 0 } = {}) {
  return {
    replies: [
      ...extractionReplies(),
      claudeReply(teacherPrompt, [JSON.stringify(teacherAnswer)], reported.teacher),
      claudeReply(
        constructorPrompt,
        ["Vorschlag: ", "ein Plan in drei Schritten.\n", "AKTUELLER LÖSUNGSSTAND:\n- Schritt eins\n", "SIGNAL: [READY_FOR_REVIEW]"],
        reported.constructor,
        { delayMs },
      ),
      // The critic ends the inner loop as soon as the minimum of rounds allows.
      claudeReply(criticPrompt, ["Einwand: ", "die Kosten fehlen.\n", "SIGNAL: [INNER_LOOP_DONE]"], reported.devil, { delayMs }),
    ],
  };
}

async function settings(changes) {
  const response = await serve.invoke("settings.update", { changes });
  assert.equal(response.ok, true, JSON.stringify(response));
}

async function snapshot() {
  const response = await serve.invoke("session.snapshot");
  assert.equal(response.ok, true, JSON.stringify(response));
  return response.result.session;
}

// The request's system prompt, in either wire format.
function systemOf(request) {
  const body = JSON.parse(request.body);
  if (typeof body.system === "string") return body.system;
  return body.messages?.find((message) => message.role === "system")?.content ?? "";
}

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  // The tiny encoder of the tests in the model cache, so the claims get vectors and the rounds an
  // entropy; nothing is fetched.
  const models = join(serve.home, "cache", "korrin", "models", "all-MiniLM-L6-v2");
  await mkdir(models, { recursive: true });
  for (const file of ["config.json", "tokenizer_config.json", "vocab.txt", "model.safetensors"])
    await copyFile(join(here, "../tests/support/encoder_fixture", file), join(models, file));
  shell = await shellTexts();
  ui = await pageModules(
    'export * as texts from "./usage/texts"; export * from "./usage/usage_numbers"; export { pointTitle, formatEntropy, pointsByCycle } from "./usage/convergence_chart"; export { panelTitle as historyTitle } from "./history/texts";',
  );
  await settings({
    activeProvider: "Claude",
    providerConfigs: {
      Claude: { apiKey: "test-key", model: pricedModel, baseUrl: fake.url },
      OpenAI: { apiKey: "test-key", model: unpricedModel, baseUrl: fake.url },
    },
    roleModels: { extraction: { service: "OpenAI", model: unpricedModel } },
    modelPrices: { [pricedModel]: price },
    innerLoopMaxRounds: 4,
    devilMinRounds: 3,
    outerLoopMaxCycles: 2,
    scoreThreshold: 95,
    // The test encoder has random weights: its vectors lie close, and merged claims would leave too
    // few for an entropy.
    similarityThreshold: 0.999,
    writeJournal: false,
  });
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
});

afterEach(async () => {
  await serve.invoke("session.reset");
  await page.close();
});

const text = (selector) => page.textContent(selector);
const count = (selector) => page.locator(selector).count();
const cells = (row) => row.locator("th, td").allTextContents();

async function startWith(problem) {
  await page.fill("[data-testid=problem-field]", problem);
  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.waitForSelector("[data-testid=session-header]");
}

// The table's row of one role as the page must draw it from the record.
function expectedRow(label, usage) {
  const priced = usage.requests - usage.unpricedRequests > 0;
  return [
    label,
    ui.formatCount(usage.requests),
    ui.formatTokens(usage.inputTokens, usage.estimatedInputTokens),
    ui.formatTokens(usage.outputTokens, usage.estimatedOutputTokens),
    priced ? ui.formatCost(usage.costUsd) + (usage.unpricedRequests > 0 ? "*" : "") : ui.texts.noPrice,
  ];
}

test("the numbers are written in German form, estimates apart and marked", () => {
  const cases = [
    [1234, 0, "1.234"],
    [12345, 56, "12.345 + ≈ 56"],
    [0, 56, "≈ 56"],
    [0, 0, "0"],
  ];
  for (const [reportedCount, estimated, expected] of cases) assert.equal(ui.formatTokens(reportedCount, estimated), expected);
  assert.equal(ui.formatCost(0.42), "≈ 0,42 $");
  assert.equal(ui.formatCost(12.5), "≈ 12,50 $");
  assert.equal(ui.formatCost(0.0031), "≈ 0,0031 $");
  assert.equal(ui.formatEntropy(0.8312), "0,83");
  // Roles in table order, an unknown one last; counts that are no numbers count nothing.
  const rows = ui.usageRows({
    future: { requests: 1, inputTokens: 5, outputTokens: 5, estimatedInputTokens: 0, estimatedOutputTokens: 0, costUsd: 0, unpricedRequests: 1 },
    teacher: { requests: 2, inputTokens: "viel", outputTokens: -3, estimatedInputTokens: 7, estimatedOutputTokens: 1, costUsd: 0.5, unpricedRequests: 0 },
    constructor: { requests: 1, inputTokens: 10, outputTokens: 2, estimatedInputTokens: 0, estimatedOutputTokens: 0, costUsd: 0.25, unpricedRequests: 0 },
  });
  assert.deepEqual(
    rows.map((row) => row.role),
    ["constructor", "teacher", "future"],
  );
  assert.deepEqual(ui.usageTotal(rows), {
    requests: 4,
    inputTokens: 15,
    outputTokens: 7,
    estimatedInputTokens: 7,
    estimatedOutputTokens: 1,
    costUsd: 0.75,
    unpricedRequests: 1,
  });
  // A later point of the same round replaces the earlier one; cycles and rounds come sorted.
  const point = (cycle, round, entropy, loopEnded = false) => ({ cycle, round, entropy, threshold: 0.5, converged: entropy < 0.5, loopEnded, claimCount: 4 });
  const cycles = ui.pointsByCycle([point(1, 0, 0.9), point(0, 1, 0.7), point(0, 0, 1), point(0, 1, 0.7, true)]);
  assert.deepEqual(
    cycles.map(({ cycle, points }) => [cycle, points.map((p) => [p.round, p.loopEnded])]),
    [
      [0, [[0, false], [1, true]]],
      [1, [[0, false]]],
    ],
  );
  assert.equal(ui.pointTitle(point(0, 1, 0.83, true)), "Runde 2: Entropie 0,83 · 4 Claims · innere Schleife beendet");
});

test("the status bar counts tokens and cost while the session runs; the popover and the chart show them per role and per round", async () => {
  await fake.script(sessionScript({ delayMs: 60 }));
  await startWith("Wie plane ich einen Umzug in eine andere Stadt?");

  // While it runs: tokens and a cost, the estimate of the extraction marked.
  await page.waitForFunction(
    (running) =>
      document.querySelector("[data-testid=status-label]")?.textContent === running &&
      (document.querySelector("[data-testid=status-tokens]")?.textContent ?? "").includes("≈") &&
      document.querySelector("[data-testid=status-cost]") !== null,
    shell.statusLabels.running,
  );
  const title = await page.getAttribute("[data-testid=status-usage]", "title");
  assert.ok(title.includes(ui.texts.estimateNote), title);
  assert.ok(title.includes(ui.texts.costNote), title);
  // The column headers name the agents' model, the service in the tooltip.
  for (const agent of ["constructor", "devil"]) {
    const model = page.locator(`[data-testid=column-${agent}] [data-testid=column-model]`);
    assert.equal(await model.textContent(), pricedModel);
    assert.equal(await model.getAttribute("title"), `${pricedModel} über Claude`);
  }

  // Two cycles of three rounds (the critic ends each loop at the minimum), both evaluated.
  await page.waitForFunction((done) => document.querySelector("[data-testid=status-label]")?.textContent === done, shell.statusLabels.done, {
    timeout: 120000,
  });
  const session = await snapshot();

  // The record's sums are what the services reported, request by request; the extraction's
  // stream reported nothing and is estimated, without a price.
  const requests = await fake.requests();
  const sent = (phrase) => requests.filter((request) => systemOf(request).includes(phrase));
  for (const [role, phrase] of [
    ["constructor", constructorPrompt],
    ["devil", criticPrompt],
    ["teacher", teacherPrompt],
  ]) {
    const n = sent(phrase).length;
    assert.ok(n > 0, role);
    const usage = session.usage[role];
    assert.deepEqual(
      [usage.requests, usage.inputTokens, usage.outputTokens, usage.estimatedInputTokens, usage.estimatedOutputTokens, usage.unpricedRequests],
      [n, n * reported[role].input, n * reported[role].output, 0, 0, 0],
      role,
    );
    assert.ok(Math.abs(usage.costUsd - (n * (reported[role].input * price.input + reported[role].output * price.output)) / 1e6) < 1e-9, role);
  }
  const extractions = sent(extractionPrompt);
  assert.ok(extractions.every((request) => request.format === "openai"));
  const extraction = session.usage.extraction;
  assert.equal(extraction.requests, extractions.length);
  assert.deepEqual([extraction.inputTokens, extraction.outputTokens, extraction.costUsd, extraction.unpricedRequests], [0, 0, 0, extractions.length]);
  assert.ok(extraction.estimatedInputTokens > 0 && extraction.estimatedOutputTokens > 0);

  // The status bar shows the record's totals: reported plus the marked estimate, and the cost.
  const rows = ui.usageRows(session.usage);
  const total = ui.usageTotal(rows);
  assert.equal(
    await text("[data-testid=status-tokens]"),
    `${ui.formatTokens(total.inputTokens + total.outputTokens, total.estimatedInputTokens + total.estimatedOutputTokens)} Tokens`,
  );
  assert.equal(await text("[data-testid=status-cost]"), ui.formatCost(total.costUsd));

  // The popover: one row per role, named as the columns name the agents, and the total.
  const profiles = (await serve.invoke("profiles.list")).result;
  await page.click("[data-testid=status-usage]");
  const popover = page.locator("[data-testid=usage-popover]");
  await popover.waitFor();
  const labels = {
    constructor: profiles.agentAName,
    devil: profiles.agentBName,
    teacher: ui.texts.roleLabels.teacher,
    extraction: ui.texts.roleLabels.extraction,
  };
  assert.deepEqual(
    rows.map((row) => row.role),
    ["constructor", "devil", "teacher", "extraction"],
  );
  const drawn = popover.locator("[data-testid=usage-row]");
  assert.equal(await drawn.count(), rows.length);
  for (const [index, row] of rows.entries()) {
    const model = row.role === "extraction" ? unpricedModel : pricedModel;
    assert.deepEqual(await cells(drawn.nth(index)), expectedRow(labels[row.role] + model, row.usage), row.role);
  }
  assert.deepEqual(await cells(popover.locator("[data-testid=usage-total]")), expectedRow(ui.texts.totalRow, total));
  // The extraction's counts are estimates only: "≈ n", never a bare number.
  const extractionCells = await cells(drawn.nth(3));
  assert.match(extractionCells[2], /^≈ \d/);
  assert.match(extractionCells[3], /^≈ \d/);
  assert.equal(await popover.getByText(ui.texts.estimateNote).count(), 1);
  await page.screenshot({ path: join(screenshots, "usage-table.png") });

  // Escape closes it, and so does a click outside; the button opens and closes it.
  await page.keyboard.press("Escape");
  await popover.waitFor({ state: "detached" });
  await page.click("[data-testid=status-usage]");
  await popover.waitFor();
  await page.click("[data-testid=column-constructor] [data-testid=column-body]");
  await popover.waitFor({ state: "detached" });
  await page.click("[data-testid=status-usage]");
  await popover.waitFor();
  await page.click("[data-testid=status-usage]");
  await popover.waitFor({ state: "detached" });

  // The chart: one per cycle, one point per round with its entropy in the tooltip, the
  // threshold as a dashed line, the round where the loop ended ringed.
  const cycles = ui.pointsByCycle(session.convergence);
  assert.equal(cycles.length, 2);
  const charts = page.locator("[data-testid=convergence-chart]");
  assert.equal(await charts.count(), cycles.length);
  for (const [index, { cycle, points }] of cycles.entries()) {
    const chart = charts.nth(index);
    assert.equal(await chart.getAttribute("data-cycle"), String(cycle));
    const drawnPoints = chart.locator("[data-testid=convergence-point]");
    assert.equal(await drawnPoints.count(), points.length);
    assert.deepEqual(await drawnPoints.locator("title").allTextContents(), points.map(ui.pointTitle));
    assert.deepEqual(
      await drawnPoints.evaluateAll((elements) => elements.map((element) => [element.dataset.kind, element.dataset.loopEnded])),
      points.map((point) => [point.converged ? "converged" : "open", String(point.loopEnded)]),
    );
    // The inner loop ended once per cycle, after its last round.
    assert.deepEqual(
      points.map((point) => point.loopEnded),
      points.map((_, i) => i === points.length - 1),
    );
    assert.equal(await chart.locator("[data-testid=convergence-loop-end]").count(), 1);
    const threshold = chart.locator("[data-testid=convergence-threshold]");
    assert.equal(Number(await threshold.getAttribute("data-threshold")), points[points.length - 1].threshold);
    assert.equal(await threshold.locator("text").textContent(), ui.formatEntropy(points[points.length - 1].threshold));
    assert.equal(await threshold.locator("line").evaluate((line) => getComputedStyle(line).strokeDasharray), "3px, 3px");
  }
  // Every round of each cycle has its point: the critic ended the loops at the third round.
  assert.deepEqual(
    cycles.map(({ points }) => points.map((point) => point.round)),
    [
      [0, 1, 2],
      [0, 1, 2],
    ],
  );
  await page.locator("[data-testid=teacher-panel]").screenshot({ path: join(screenshots, "convergence-chart.png") });
});

test("a session without a request shows no usage and no chart, and the history has its button", async () => {
  await settings({ providerConfigs: { Claude: { apiKey: "  ", model: pricedModel, baseUrl: fake.url } } });
  try {
    await fake.script({ replies: [] });
    await startWith("Eine Frage ohne Schlüssel");
    await page.waitForSelector("[data-testid=session-error]");
    assert.equal((await fake.requests()).length, 0);
    const session = await snapshot();
    assert.equal(session.usage, undefined);
    assert.equal(await count("[data-testid=status-usage]"), 0);
    assert.equal(await count("[data-testid=convergence]"), 0);
    assert.equal(await page.getByRole("button", { name: ui.historyTitle, exact: true }).count(), 1);
  } finally {
    await settings({ providerConfigs: { Claude: { apiKey: "test-key", model: pricedModel, baseUrl: fake.url } } });
  }
});
