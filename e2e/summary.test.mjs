// The final summary panel in Chromium against `korrin serve` and the fake model server: a session
// finished once, then the summary streamed, cancelled, generated anew, downloaded and failed; and a
// panel closed during a generation and opened again. Every wait is on a state of the page or on an
// event of the core.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { fileURLToPath } from "node:url";
import { fill, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));

let serve;
let fake;
let browser;
let texts;
let summaryTexts;
let page;

// Markup in the problem must be drawn as text, and 50,000 characters must not break the panel.
const problem = (
  'Wie skaliere ich eine Datenbank für 1 Mio. Nutzer? <b>fett</b><img src=x onerror="window.__injected = 1"> ' +
  "Eine lange Zeile ohne Umbruch ".repeat(1700)
).slice(0, 50000);
const fileName = "Wie-skaliere-ich-eine-Datenbank-für-1-Mi-Zusammenfassung.md";
// A phrase of the summary prompt, which none of the session's requests holds.
const summaryPhrase = "präziser technischer Redakteur";
const summaryReply = (reply, times) => ({ match: { user: summaryPhrase, ...(times ? { times } : {}) }, reply });

async function journalTexts() {
  const source = await readFile(join(here, "../ui/journal/texts.ts"), "utf8");
  return Object.fromEntries([...source.matchAll(/export const (\w+) = (".*");/g)].map((m) => [m[1], JSON.parse(m[2])]));
}

async function settings(changes) {
  const response = await serve.invoke("settings.update", { changes });
  assert.equal(response.ok, true, JSON.stringify(response));
}

// One session to its end in the page: one round, "finish" at the prompt, the teacher's 82.5.
async function finishSession() {
  await settings({
    activeProvider: "Claude",
    providerConfigs: { Claude: { apiKey: "test-key", model: "fake-model", baseUrl: fake.url } },
    innerLoopMaxRounds: 1,
    outerLoopMaxCycles: 1,
    writeJournal: false,
  });
  await fake.script({
    replies: [
      { match: { system: "Extrahiere alle atomaren Argumente" }, reply: { texts: ["[]"] } },
      { match: { system: "Lehrer-Agent" }, reply: { texts: ['{"score": 82.5, "approved": true}'] } },
    ],
    default: { texts: ["Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Shards\n- Replikate\nSIGNAL: [READY_FOR_REVIEW]"] },
  });
  const setup = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await setup.goto(serve.address);
  await setup.fill("[data-testid=problem-field]", problem);
  await setup.press("[data-testid=problem-field]", "Control+Enter");
  await setup.waitForSelector("[data-testid=extension-prompt]");
  await setup.getByRole("button", { name: texts.finishButton, exact: true }).click();
  await setup.waitForFunction((done) => document.querySelector("[data-testid=status-label]")?.textContent === done, texts.statusLabels.done);
  await setup.close();
}

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  texts = await shellTexts();
  summaryTexts = await journalTexts();
  await finishSession();
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=session-header]");
  // The core's summary events as they reach a page, to wait for a generation's end.
  await page.evaluate(async () => {
    window.__summaryEvents = [];
    const token = sessionStorage.getItem("korrin-token");
    const source = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
    source.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.event.startsWith("summary:")) window.__summaryEvents.push(message);
    };
    await new Promise((resolve) => (source.onopen = resolve));
  });
});

afterEach(async () => {
  await page.close();
});

const panel = "[data-testid=summary-panel]";
const text = (selector) => page.textContent(selector);
const count = (selector) => page.locator(selector).count();
const button = (name) => page.locator(panel).getByRole("button", { name, exact: true });
const summaryText = () => page.evaluate(() => document.querySelector("[data-testid=summary-text]")?.textContent ?? null);

async function openPanel() {
  await page.getByRole("button", { name: texts.summaryButton, exact: true }).click();
  await page.waitForSelector(panel);
}

// Waits until the core ended a generation whose text starts so, and gives its event.
async function generationEnd(start) {
  const handle = await page.waitForFunction(
    (start) => window.__summaryEvents.find((m) => m.event !== "summary:chunk" && m.payload.text.startsWith(start)),
    start,
  );
  return handle.jsonValue();
}

test("the summary streams, is cancelled, generated anew, downloaded as the core's document, and a failure keeps the text", async () => {
  await openPanel();
  // Idle: the hint, the provider and model, the problem drawn as text, the unrounded score.
  assert.equal(await text(`${panel} .summary-panel__title`), summaryTexts.summaryTitle);
  assert.equal(await text(`${panel} .summary-panel__hint`), summaryTexts.hint);
  assert.equal(await text("[data-testid=summary-provider]"), fill(summaryTexts.providerChipTemplate, { provider: "Claude", model: "fake-model" }));
  assert.equal(await text("[data-testid=summary-problem]"), problem);
  assert.equal(await text("[data-testid=summary-score]"), fill(summaryTexts.scoreTemplate, { score: "82.5" }));
  assert.equal(await count(`${panel} b, ${panel} img`), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await count(`${panel} [data-testid=summary-working]`), 0);
  assert.equal(await button(summaryTexts.saveButton).count(), 0);
  const box = await page.locator(`${panel} .summary-panel`).boundingBox();
  assert.equal(box.width, 640);
  assert.ok(box.height <= 0.85 * 800 + 0.5, `panel height ${box.height}`);
  const main = await button(summaryTexts.generateButton).boundingBox();
  assert.ok(main.y + main.height <= box.y + box.height, "the footer stays inside the panel");

  // Generating: the spinner, the badge, the text with the cursor; cancelled after some chunks.
  const parts = Array.from({ length: 40 }, (_, i) => `Teil ${i + 1}. `);
  await fake.script({ replies: [summaryReply({ texts: parts, delayMs: 150 })] });
  await button(summaryTexts.generateButton).click();
  await page.waitForSelector("[data-testid=summary-cursor]");
  assert.equal(await text("[data-testid=summary-working]"), summaryTexts.workingBadge);
  assert.equal(await count("[data-testid=summary-spinner]"), 1);
  assert.equal(await button(summaryTexts.saveButton).count(), 0);
  await page.waitForFunction(() => document.querySelector("[data-testid=summary-text]")?.textContent.includes("Teil 3. "));
  await button(summaryTexts.cancelButton).click();
  const kept = await summaryText();
  assert.ok(kept.startsWith("Teil 1. Teil 2. Teil 3. "), kept);
  const cancelled = await generationEnd("Teil 1. ");
  assert.equal(cancelled.payload.cancelled, true);
  assert.equal(await summaryText(), kept);
  assert.ok(await button(summaryTexts.regenerateButton).isVisible());
  assert.ok(await button(summaryTexts.saveButton).isVisible());
  assert.equal(await count("[data-testid=summary-cursor], [data-testid=summary-working], [data-testid=summary-spinner]"), 0);
  // The request: the prompt with the score unrounded, the configured model, no system prompt.
  const [request] = await fake.requests();
  const body = JSON.parse(request.body);
  assert.match(body.messages[0].content, /QUALITÄTSSCORE: 82\.5\/100/);
  assert.equal(body.messages.length, 1);
  assert.equal(body.model, "fake-model");
  assert.equal(body.temperature, 0.4);
  assert.equal(body.system, undefined);

  // A whole summary, markup included, and its download: the core's document under its name.
  const summary = [
    "## Problemstellung\nEine Datenbank soll 1 Mio. Nutzer tragen, ohne dass die Antwortzeiten leiden.\n\n",
    "## Kernlösung\n- Lesereplikate für Abfragen\n- Sharding nach Nutzer-ID\n- Ein Verbindungspool vor der Datenbank\n",
    "- Ein Cache für häufig gelesene Daten\n\n## Fazit\nErst das Lesen verteilen, dann das Schreiben; <b>Markup</b> bleibt Text.",
  ];
  await fake.script({ replies: [summaryReply({ texts: summary })] });
  await button(summaryTexts.regenerateButton).click();
  await generationEnd("## Problemstellung");
  await button(summaryTexts.regenerateButton).waitFor();
  assert.equal(await summaryText(), summary.join(""));
  assert.equal(await count(`${panel} b`), 0);
  const dateBefore = new Date().toLocaleDateString("de-DE");
  const [download] = await Promise.all([page.waitForEvent("download"), button(summaryTexts.saveButton).click()]);
  const dateAfter = new Date().toLocaleDateString("de-DE");
  assert.equal(download.suggestedFilename(), fileName);
  const saved = await readFile(await download.path(), "utf8");
  const expected = (date) => `# ${problem}\n\n> Score: 82.5/100 · ${date}\n\n${summary.join("")}`;
  assert.ok(saved === expected(dateBefore) || saved === expected(dateAfter), saved.slice(-300));
  assert.equal(await text("[data-testid=summary-saved]"), fill(summaryTexts.savedTemplate, { fileName }));
  await page.screenshot({ path: join(screenshots, "summary-panel.png") });

  // A stream that breaks off: its message, the text before it; the saved note stays.
  await fake.script({
    replies: [summaryReply({ texts: ["Ein Anfang. "], errorEvent: { type: "overloaded_error", message: "Überlastet" } })],
  });
  await button(summaryTexts.regenerateButton).click();
  await page.waitForSelector("[data-testid=summary-error]");
  assert.equal(await text("[data-testid=summary-error]"), fill(summaryTexts.errorTemplate, { message: "Claude API error: overloaded_error: Überlastet" }));
  assert.equal(await summaryText(), "Ein Anfang. ");
  assert.equal(await text("[data-testid=summary-saved]"), fill(summaryTexts.savedTemplate, { fileName }));
  assert.ok(await button(summaryTexts.regenerateButton).isVisible());
  assert.ok(await button(summaryTexts.saveButton).isVisible());
});

test("a panel closed during a generation opens idle again and never shows that generation's chunks", async () => {
  const older = Array(20).fill("alt ");
  // The newer generation streams while the older one still does.
  const newer = ["neu ", "und ", "noch ", "mehr ", "Text"];
  await fake.script({
    replies: [summaryReply({ texts: older, delayMs: 150 }, 1), summaryReply({ texts: newer, delayMs: 200 })],
  });
  await openPanel();
  await button(summaryTexts.generateButton).click();
  await page.waitForFunction(() => document.querySelector("[data-testid=summary-text]")?.textContent.startsWith("alt "));
  await page.locator(panel).getByRole("button", { name: texts.closeButton }).click();
  await page.waitForSelector(panel, { state: "detached" });

  await openPanel();
  assert.equal(await text(`${panel} .summary-panel__hint`), summaryTexts.hint);
  assert.equal(await summaryText(), null);
  // Every text the body shows from now on is noted, so a stray chunk cannot hide behind a later one.
  await page.evaluate((panel) => {
    window.__shown = [];
    const body = document.querySelector(`${panel} [data-testid=summary-body]`);
    new MutationObserver(() => window.__shown.push(body.textContent)).observe(body, { subtree: true, childList: true, characterData: true });
  }, panel);
  await button(summaryTexts.generateButton).click();
  await generationEnd("neu ");
  // Closing did not cancel the older generation: it runs to its end, and none of it shows.
  const end = await generationEnd("alt ");
  assert.equal(end.event, "summary:end");
  assert.equal(end.payload.cancelled, false);
  assert.equal(end.payload.text, older.join(""));
  const order = await page.evaluate(() => window.__summaryEvents.map((m) => `${m.event} ${m.payload.text}`));
  assert.ok(order.indexOf("summary:chunk neu ") < order.indexOf(`summary:end ${older.join("")}`), "the two generations overlapped");
  await button(summaryTexts.regenerateButton).waitFor();
  assert.equal(await summaryText(), newer.join(""));
  const shown = await page.evaluate(() => window.__shown);
  assert.ok(shown.some((seen) => seen.startsWith("neu und")), "the newer generation was seen streaming");
  assert.deepEqual(shown.filter((seen) => seen.includes("alt")), []);
});
