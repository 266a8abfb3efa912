// The way from a first start to a working setup, and the panels' keyboard and window paths, in
// Chromium against `korrin serve` and the fake model server: the first screen's line for a service
// without a key and its link to the Provider tab; the knowledge browser's spinner before its first
// figures and every panel kept inside a small window; Escape and the focus into a panel and back;
// the single answer beside the debate's solution, live and from the history; a failed run opened
// from the history; the profile form's buttons and the settings footer while it holds input.
// Every wait is on a state of the page.
import assert from "node:assert/strict";
import { mkdir, rename, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { oneRoundScript, prompts } from "./fake_model_server.mjs";
import { fill, pageModules, screenshots, startKorrin, stopKorrin } from "./korrin_serve.mjs";

let serve;
let fake;
let browser;
let page;
let texts;

const singleAnswerPrompt = "Beantworte das folgende Problem";
const singleAnswerText = "ALLEINGANG: Kisten packen,\nTransporter mieten.";
const overloaded = JSON.stringify({ type: "error", error: { type: "overloaded_error", message: "Overloaded" } });
const claude = (apiKey) => ({ Claude: { apiKey, model: "fake-model", baseUrl: fake.url } });

async function core(command, args = {}) {
  const response = await serve.invoke(command, args);
  assert.equal(response.ok, true, `${command}: ${JSON.stringify(response)}`);
  return response.result;
}

const settings = (changes) => core("settings.update", { changes });

// One cycle of one round; `before` are rules tried first.
const scriptSession = (before = []) => fake.script(oneRoundScript(before));

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  texts = await pageModules(
    [
      'export * as shell from "./shell/texts";',
      'export * as header from "./shell/session_header_texts";',
      'export * as settingsTexts from "./settings/texts";',
      'export * as profile from "./settings/profile_texts";',
      'export * as knowledge from "./knowledge/texts";',
      'export * as history from "./history/texts";',
    ].join("\n"),
  );
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(20000);
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
});

afterEach(async () => {
  await serve.invoke("session.reset");
  await page.close();
});

const text = (selector) => page.textContent(selector);
const count = (selector) => page.locator(selector).count();
const button = (name, within = page) => within.getByRole("button", { name, exact: true });
// The data-testid of the focused element, or its tag name.
const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName);
// The focus moves once the panel has drawn (an effect after the frame): wait for it, then say
// where it is should it never get there.
async function waitFocus(testId) {
  await page
    .waitForFunction((id) => document.activeElement?.getAttribute("data-testid") === id, testId, { timeout: 5000 })
    .catch(async () => assert.equal(await focused(), testId));
}

async function waitText(selector, expected) {
  await page.waitForFunction(({ selector, expected }) => document.querySelector(selector)?.textContent === expected, { selector, expected });
}

async function runSession(problem) {
  await page.fill("[data-testid=problem-field]", problem);
  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.waitForSelector("[data-testid=session-score], [data-testid=session-error]");
  return (await core("session.snapshot")).session;
}

test("a first start without a key leads from the first screen to the Provider tab, and the line goes once a key is saved", async () => {
  const line = (service) => fill(texts.shell.missingKeyTemplate, { service, link: texts.shell.openSettingsLink });
  await waitText("[data-testid=missing-key]", line("Claude"));
  assert.equal(await text("[data-testid=status-ready]"), texts.shell.ready);
  await page.screenshot({ path: join(screenshots, "first-run.png") });

  await page.click("[data-testid=missing-key-link]");
  await page.waitForSelector("[data-testid=settings-panel]");
  assert.equal(await page.getAttribute("[data-testid=tab-button-provider]", "aria-selected"), "true");
  // The key field takes the focus, so the key can be typed at once.
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "api-key");
  await page.keyboard.type("test-key");
  await page.click("[data-testid=settings-save]");
  await page.waitForSelector("[data-testid=missing-key]", { state: "detached" });
  assert.equal((await core("settings.get")).providerConfigs.Claude.keySet, true);

  // The line follows the settings, whoever changes them: a service without a key brings it back,
  // Ollama needs none.
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=settings-panel]", { state: "detached" });
  await settings({ activeProvider: "OpenAI" });
  await waitText("[data-testid=missing-key]", line("OpenAI"));
  await settings({ activeProvider: "Ollama" });
  await page.waitForSelector("[data-testid=missing-key]", { state: "detached" });
  await settings({ activeProvider: "Claude", providerConfigs: claude("test-key"), innerLoopMaxRounds: 1, devilMinRounds: 1, outerLoopMaxCycles: 1, writeJournal: false });
});

// A session stored in the knowledge folder by another process before this one read it.
async function storeKnowledgeSession() {
  const folder = join(serve.home, "data", "app.korrin.desktop", "knowledge");
  await mkdir(join(folder, "sessions"), { recursive: true });
  const place = async (path, body) => {
    await writeFile(`${path}.tmp`, body);
    await rename(`${path}.tmp`, path);
  };
  const claim = { id: "k-1-c0", text: "Ein Cache hilft.", agent: "constructor", sessionId: "k-1", sessionProblem: "Datenbank entlasten", embedding: [0.6, 0.8], timestamp: 1, teacherScore: 90, validated: true };
  await place(join(folder, "sessions", "k-1.json"), JSON.stringify([claim]));
  const entry = { id: "k-1", problem: "Datenbank entlasten", startedAt: 1, finalScore: 90, terminationReason: "score_threshold", claimCount: 1, profileA: "analytiker", profileB: "" };
  await place(join(folder, "index.json"), JSON.stringify({ version: 1, sessions: [entry], lastUpdated: 1 }));
}

test("the knowledge browser waits with a spinner for its figures, and stays inside a window smaller than itself", async () => {
  await storeKnowledgeSession();
  // Everything the overview draws until its row arrives: never the empty state or a red 0/100.
  await page.evaluate(() => {
    window.__seen = [];
    new MutationObserver(() => {
      const empty = document.querySelector("[data-testid=knowledge-empty]");
      const average = document.querySelectorAll("[data-testid=knowledge-stat] .knowledge__card-value")[3];
      if (empty) window.__seen.push(empty.textContent);
      if (average) window.__seen.push(average.textContent);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await button(texts.shell.knowledgeTooltip).click();
  await page.waitForSelector("[data-testid=knowledge-all] [data-testid=knowledge-row]");
  assert.deepEqual([...new Set(await page.evaluate(() => window.__seen))], ["90/100"]);

  // Enlarged, then the window shrinks below it: the panel is drawn inside, its "✕" works.
  const grip = await page.locator("[data-testid=knowledge-browser] [data-testid=resize-grip]").boundingBox();
  await page.mouse.move(grip.x + 9, grip.y + 9);
  await page.mouse.down();
  await page.mouse.move(grip.x + 300, grip.y + 200);
  await page.mouse.up();
  await page.setViewportSize({ width: 640, height: 480 });
  const box = await page.locator("[data-testid=knowledge-browser]").boundingBox();
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 640 && box.y + box.height <= 480, JSON.stringify(box));
  await page.click("[data-testid=knowledge-close]");
  await page.waitForSelector("[data-testid=knowledge-panel]", { state: "detached" });
});

test("in a window smaller than each panel, the panel stays inside and closes by its ✕", async () => {
  await page.setViewportSize({ width: 460, height: 340 });
  const panels = [
    [texts.shell.settingsTooltip, "settings-panel", "settings-close"],
    [texts.shell.helpTooltip, "help-panel", "help-close"],
    [texts.history.panelTitle, "history-panel", "history-close"],
    [texts.shell.knowledgeTooltip, "knowledge-panel", "knowledge-close"],
  ];
  for (const [opener, panel, close] of panels) {
    await button(opener).click();
    const frame = page.locator(`[data-testid=${panel}] .panel-frame`);
    await frame.waitFor();
    const box = await frame.boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 460 && box.y + box.height <= 340, `${panel}: ${JSON.stringify(box)}`);
    await page.click(`[data-testid=${close}]`);
    await page.waitForSelector(`[data-testid=${panel}]`, { state: "detached" });
  }
});

test("F1 takes the focus from the problem field into the help; Escape closes the help and the history and gives it back", async () => {
  await page.fill("[data-testid=problem-field]", "Wie plane ich einen Umzug?");
  await page.keyboard.press("F1");
  await page.waitForSelector("[data-testid=help-panel]");
  await waitFocus("help-close");
  // Typing and Ctrl+↵ no longer reach the problem under the help.
  await page.keyboard.type("xyz");
  await page.keyboard.press("Control+Enter");
  assert.equal(await page.inputValue("[data-testid=problem-field]"), "Wie plane ich einen Umzug?");
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=help-panel]", { state: "detached" });
  await waitFocus("problem-field");
  assert.equal((await core("session.snapshot")).session, null);

  await button(texts.history.panelTitle).click();
  await page.waitForSelector("[data-testid=history-panel]");
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "history-search");
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=history-panel]", { state: "detached" });
  // Back on the button that opened it.
  await page
    .waitForFunction((title) => document.activeElement?.getAttribute("title") === title, texts.history.panelTitle, { timeout: 5000 })
    .catch(async () => assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("title")), texts.history.panelTitle));

  // The knowledge browser closes only by its "✕".
  await button(texts.shell.knowledgeTooltip).click();
  await page.waitForSelector("[data-testid=knowledge-panel]");
  await page.keyboard.press("Escape");
  assert.equal(await count("[data-testid=knowledge-panel]"), 1);
  await page.click("[data-testid=knowledge-close]");
});

test("the single answer is shown beside the debate's solution, live and from the history; Escape closes it and the summary", async () => {
  await settings({ compareWithSingleAnswer: true });
  try {
    await scriptSession([
      { match: { user: singleAnswerPrompt, times: 1 }, reply: { texts: [singleAnswerText] } },
      { match: { system: prompts.teacher, user: "ALLEINGANG", times: 1 }, reply: { texts: ['{"score": 70.6, "approved": false}'] } },
    ]);
    const session = await runSession("Wie plane ich einen Umzug in eine andere Stadt?");
    assert.equal(session.singleAnswer.text, singleAnswerText);
    assert.ok(session.currentSolution.includes("Transporter"), session.currentSolution);

    const check = async (from) => {
      await button(texts.header.singleAnswerButton).click();
      await page.waitForSelector("[data-testid=single-answer-panel]");
      assert.equal(await text("[data-testid=single-answer-single-text]"), singleAnswerText, from);
      assert.equal(await text("[data-testid=single-answer-debate-text]"), session.currentSolution, from);
      assert.equal(await text("[data-testid=single-answer-single] .single-answer__score"), fill(texts.header.columnScoreTemplate, { score: 71 }));
      await waitFocus("single-answer-close");
    };
    await check("live");
    await page.screenshot({ path: join(screenshots, "single-answer.png") });
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=single-answer-panel]", { state: "detached" });
    await waitFocus("single-answer-show");

    await button(texts.shell.summaryButton).click();
    await page.waitForSelector("[data-testid=summary-panel]");
    await waitFocus("summary-close");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=summary-panel]", { state: "detached" });

    await button(texts.shell.newButton).click();
    await button(texts.history.panelTitle).click();
    await button(texts.history.openButton, page.locator(`[data-testid=history-row][data-session-id="${session.id}"]`)).click();
    await page.waitForSelector("[data-testid=stored-strip]");
    await check("stored");
    await page.click("[data-testid=single-answer-close]");
    await page.waitForSelector("[data-testid=single-answer-panel]", { state: "detached" });
  } finally {
    await settings({ compareWithSingleAnswer: null });
  }
});

test("a run that failed, opened from the history, shows its error and no empty bubble", async () => {
  await scriptSession([{ match: { system: prompts.critic, times: 1 }, reply: { status: 529, body: overloaded } }]);
  const failed = await runSession("Wie verteile ich die Umzugskosten gerecht?");
  assert.equal(failed.status, "error");
  const shown = fill(texts.shell.errorTemplate, { errorMessage: failed.errorMessage });

  await button(texts.shell.restartButton).click();
  await button(texts.history.panelTitle).click();
  await button(texts.history.openButton, page.locator(`[data-testid=history-row][data-session-id="${failed.id}"]`)).click();
  await waitText("[data-testid=stored-error]", shown);
  const bodies = await page.locator("[data-testid=message-body]").allTextContents();
  assert.ok(bodies.length > 0 && bodies.every((body) => body !== ""), JSON.stringify(bodies));
  // The critic's turn that failed is stored empty; it says why, in its own bubble.
  const stored = (await core("history.get", { id: failed.id })).session;
  assert.deepEqual(stored.messages.map((message) => [message.agent, message.text === ""]), [["constructor", false], ["devil", true]]);
  assert.equal(await text("[data-testid=column-devil] [data-testid=message-failure]"), shown);
});

test("a reply whose claims had to come from its sentences is told in the status bar, with the reason as its tooltip", async () => {
  await scriptSession([{ match: { system: prompts.extraction }, reply: { texts: ["Leider keine Liste."] } }]);
  const session = await runSession("Wie lagere ich Winterreifen?");
  assert.equal(session.extractionFallbacks, 2);
  const note = page.locator("[data-testid=extraction-fallback]");
  assert.equal(await note.textContent(), fill(texts.shell.extractionFallbackTemplate, { count: 2 }));
  assert.equal(await note.getAttribute("title"), session.extractionFallbackReason);
  assert.match(session.extractionFallbackReason, /^Die Antwort der Argument-Extraktion mit claude-haiku-4-5-20251001 bei Claude enthielt keine JSON-Liste\./);
});

test("the profile form's buttons stay in view, and the settings footer says a new profile is not created yet", async () => {
  await button(texts.shell.settingsTooltip).click();
  await page.click("[data-testid=tab-button-profiles]");
  await button(texts.profile.newProfileButton).click();
  const form = page.getByTestId("profile-form");
  await form.waitFor();
  const create = button(texts.profile.createButton, form);
  const content = await page.locator(".settings__content").boundingBox();
  const confirm = await create.boundingBox();
  assert.ok(confirm.y >= content.y && confirm.y + confirm.height <= content.y + content.height, JSON.stringify({ content, confirm }));

  await page.click("[data-testid=settings-save]");
  await waitText("[data-testid=settings-saved]", texts.profile.profileNotCreatedNote);
  await page.screenshot({ path: join(screenshots, "profile-editor.png") });

  await form.locator("input").nth(1).fill("Produktmanagerin");
  await create.click();
  await form.waitFor({ state: "detached" });
  await page.click("[data-testid=settings-save]");
  await waitText("[data-testid=settings-saved]", texts.settingsTexts.savedNote);
});
