// The history panel "Verlauf" in Chromium against `korrin serve` and the fake model server: a
// finished session listed, opened read-only in the window and left again; exported (the download's
// bytes are the core's Markdown); a failed session resumed from the panel and from the header, and
// a refused resume; a delete after the page's question, and a row the core cannot read. Every
// wait is on a state of the page.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { fill, pageModules, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));

let serve;
let fake;
let browser;
let page;
let shell;
let texts;

const green = "rgb(48, 209, 88)";
const constructorPrompt = "analytischer Konstrukteur";
const criticPrompt = "analytischer Kritiker";
const teacherPrompt = "Lehrer-Agent";
const extractionPrompt = "Extrahiere alle atomaren Argumente";
const overloaded = JSON.stringify({ type: "error", error: { type: "overloaded_error", message: "Overloaded" } });
const claude = (apiKey) => ({ Claude: { apiKey, model: "fake-model", baseUrl: fake.url } });

async function core(command, args = {}) {
  const response = await serve.invoke(command, args);
  assert.equal(response.ok, true, `${command}: ${JSON.stringify(response)}`);
  return response.result;
}

// One cycle of one round: the critic agrees at once, so no round-extension prompt asks; the
// teacher approves with 82.5, or first answers 529 (overloaded) once when `teacherFailsOnce`.
async function scriptSession({ teacherFailsOnce = false } = {}) {
  const teacher = { match: { system: teacherPrompt }, reply: { texts: ['{"score": 82.5, "approved": true}'] } };
  await fake.script({
    replies: [
      { match: { system: extractionPrompt }, reply: { texts: ["[]"] } },
      ...(teacherFailsOnce ? [{ match: { system: teacherPrompt, times: 1 }, reply: { status: 529, body: overloaded } }] : []),
      teacher,
      { match: { system: criticPrompt }, reply: { texts: ["Einverstanden.\nSIGNAL: [INNER_LOOP_DONE]"] } },
      { match: { system: constructorPrompt }, reply: { texts: ["Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Kisten\n- Transporter\nSIGNAL: [READY_FOR_REVIEW]"] } },
    ],
  });
}

// The run's text for a service without a key, as the core holds it.
async function missingKeyText() {
  const source = await readFile(join(here, "../src/engine/session_texts.cc"), "utf8");
  return source.match(/kMissingApiKey = "([^"]+)"/)[1];
}

// "14.3.2025, 09:05" in the machine's time zone (the browser's too).
function dateTime(epochMs) {
  const date = new Date(epochMs);
  const two = (value) => String(value).padStart(2, "0");
  return `${date.getDate()}.${date.getMonth() + 1}.${date.getFullYear()}, ${two(date.getHours())}:${two(date.getMinutes())}`;
}

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  shell = await shellTexts();
  texts = await pageModules('export * from "./history/texts"; export * from "./shell/session_header_texts";');
  await core("settings.update", {
    changes: {
      activeProvider: "Claude",
      providerConfigs: claude("test-key"),
      innerLoopMaxRounds: 1,
      devilMinRounds: 1,
      outerLoopMaxCycles: 1,
      writeJournal: false,
    },
  });
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(20000);
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=main-window]");
});

afterEach(async () => {
  await page.close();
});

const panel = "[data-testid=history-panel]";
const text = (selector) => page.textContent(selector);
const count = (selector) => page.locator(selector).count();
const button = (name, within = page) => within.getByRole("button", { name, exact: true });
const row = (id) => page.locator(`${panel} [data-testid=history-row][data-session-id="${id}"]`);

async function waitText(selector, expected) {
  await page.waitForFunction(({ selector, expected }) => document.querySelector(selector)?.textContent === expected, { selector, expected });
}

// Starts a session in the page and waits for its end: "done" or "error".
async function runSession(problem) {
  if ((await count("[data-testid=problem-input]")) === 0) await button(shell.newButton).or(button(shell.restartButton)).click();
  await page.fill("[data-testid=problem-field]", problem);
  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.waitForSelector("[data-testid=session-score], [data-testid=session-error]");
  return (await core("session.snapshot")).session;
}

async function openPanel() {
  await button(texts.panelTitle).click();
  await page.waitForSelector(panel);
}

async function entryOf(id) {
  const { entries } = await core("history.list");
  return entries.find((entry) => entry.id === id);
}

test("a finished session is listed, opened read-only in the window, and left for the live view", async () => {
  await scriptSession();
  const session = await runSession("Wie plane ich einen Umzug in eine andere Stadt?");
  assert.equal(session.status, "done");
  // The live view goes back to the problem input; the history keeps the session.
  await button(shell.newButton).click();
  await page.waitForSelector("[data-testid=problem-input]");

  await openPanel();
  await row(session.id).waitFor();
  const entry = await entryOf(session.id);
  assert.equal(entry.status, "done");
  assert.equal(await row(session.id).getByTestId("history-problem").textContent(), session.problem);
  assert.equal(await row(session.id).getByTestId("history-date").textContent(), dateTime(entry.startedAt));
  const score = row(session.id).getByTestId("history-score");
  assert.equal(await score.textContent(), fill(texts.scoreTemplate, { score: 83 }));
  assert.equal(await score.evaluate((element) => getComputedStyle(element).color), green);
  assert.equal(await row(session.id).getByTestId("history-outcome").textContent(), shell.terminationLabels[entry.terminationReason]);
  // A finished session is not resumed.
  assert.equal(await button(texts.resumeButton, row(session.id)).count(), 0);

  // The search is the core's: a text of no stored problem empties the list, and says so.
  await page.fill("[data-testid=history-search]", "Kein gespeichertes Problem");
  await waitText("[data-testid=history-empty]", texts.noneFound);
  await page.fill("[data-testid=history-search]", "umzug");
  await row(session.id).waitFor();

  await button(texts.openButton, row(session.id)).click();
  await page.waitForSelector(panel, { state: "detached" });
  assert.equal(await text("[data-testid=stored-strip-label]"), fill(texts.storedStrip, { date: dateTime(entry.startedAt) }));
  // The stored conversation and teacher view, with nothing that would change a session.
  const stored = await core("history.get", { id: session.id });
  const bodies = await page.locator("[data-testid=message-body]").allTextContents();
  assert.equal(bodies.length, stored.session.messages.length);
  assert.deepEqual(bodies, stored.session.messages.map((message) => message.body));
  assert.equal(await text("[data-testid=teacher-total] [data-testid=score-value]"), "82.5");
  assert.equal(await count("[data-testid=problem-input], [data-testid=session-header], [data-testid=caret]"), 0);
  for (const name of [shell.abortButton, shell.newButton, shell.restartButton, shell.summaryButton, texts.resumeButton])
    assert.equal(await button(name).count(), 0, name);

  await button(texts.backButton).click();
  await page.waitForSelector("[data-testid=problem-input]");
  assert.equal(await count("[data-testid=stored-strip]"), 0);
});

test("a stored session is exported as the core's Markdown", async () => {
  const { entries } = await core("history.list");
  const entry = entries.find((candidate) => candidate.status === "done");
  const { markdown, fileName } = await core("history.export", { id: entry.id });
  assert.ok(markdown.includes(entry.problem), markdown.slice(0, 300));

  await openPanel();
  const [download] = await Promise.all([page.waitForEvent("download"), button(texts.exportButton, row(entry.id)).click()]);
  assert.equal(download.suggestedFilename(), fileName);
  assert.deepEqual(await readFile(await download.path()), Buffer.from(markdown, "utf8"));
  await waitText("[data-testid=history-notice]", fill(texts.exportedTemplate, { fileName }));
});

test("a failed session is resumed from the history and from the header, also after a try without a key", async () => {
  // The teacher is overloaded once: the session ends as an error with everything before it kept.
  await scriptSession({ teacherFailsOnce: true });
  const failed = await runSession("Wie verteile ich die Umzugskosten gerecht?");
  assert.equal(failed.status, "error");
  assert.equal(await text("[data-testid=session-error]"), fill(shell.errorTemplate, { errorMessage: `Claude API error 529: ${overloaded}` }));
  assert.ok(await button(texts.resumeButton, page.getByTestId("session-header")).isVisible());

  await openPanel();
  await row(failed.id).waitFor();
  assert.equal(await row(failed.id).getByTestId("history-outcome").textContent(), texts.errorLabel);
  assert.equal(await row(failed.id).getByTestId("history-score").count(), 0);
  await page.screenshot({ path: join(screenshots, "history-panel.png") });

  // Resumed from its row: the panel closes and the live session runs on to the teacher's verdict,
  // without asking the agents again.
  await fake.script({
    replies: [
      { match: { system: teacherPrompt }, reply: { texts: ['{"score": 82.5, "approved": true}'] } },
      { match: { system: extractionPrompt }, reply: { texts: ["[]"] } },
    ],
    default: { status: 500, body: "nicht erwartet" },
  });
  const resumeModels = (await core("session.resumeModels")).line;
  assert.equal(await row(failed.id).getByTestId("history-resume-with").textContent(), fill(texts.resumeWithTemplate, { models: resumeModels }));
  await button(texts.resumeButton, row(failed.id)).click();
  await page.waitForSelector(panel, { state: "detached" });
  await waitText("[data-testid=session-score]", fill(shell.scoreTemplate, { score: 83 }));
  const resumed = (await core("session.snapshot")).session;
  assert.equal(resumed.id, failed.id);
  assert.equal(resumed.status, "done");
  assert.deepEqual(
    resumed.messages.map((message) => message.body),
    failed.messages.map((message) => message.body),
  );
  const sent = await fake.requests();
  assert.ok(sent.length >= 1 && sent.every((request) => request.body.includes(teacherPrompt) || request.body.includes(extractionPrompt)), JSON.stringify(sent.map((r) => r.body.slice(0, 80))));
  assert.equal(await button(texts.resumeButton).count(), 0);
  await page.screenshot({ path: join(screenshots, "history-resumed.png") });
  assert.equal((await entryOf(failed.id)).status, "done");

  // Another failure, resumed from the header: first without a key (the run stops before any
  // request with the key message, and can still be resumed), then with it.
  await scriptSession({ teacherFailsOnce: true });
  const second = await runSession("Wie kündige ich die alte Wohnung fristgerecht?");
  assert.equal(second.status, "error");
  await core("settings.update", { changes: { providerConfigs: claude("") } });
  await fake.script({ replies: [], default: { texts: ['{"score": 82.5, "approved": true}'] } });
  const header = page.getByTestId("session-header");
  // Before it starts, the header names what the run would go on with: the settings of now.
  const continuesWith = async () => fill(texts.resumeWithTemplate, { models: (await core("session.resumeModels")).line });
  assert.match(await continuesWith(), /Claude · fake-model/);
  await waitText("[data-testid=session-resume-with]", await continuesWith());
  await core("settings.update", { changes: { providerConfigs: { Claude: { apiKey: "", model: "fake-model-2", baseUrl: fake.url } } } });
  assert.match(await continuesWith(), /Claude · fake-model-2/);
  await waitText("[data-testid=session-resume-with]", await continuesWith());
  await core("settings.update", { changes: { providerConfigs: claude("") } });
  await button(texts.resumeButton, header).click();
  const keyMessage = fill(await missingKeyText(), { provider: "Claude" });
  await waitText("[data-testid=session-error]", fill(shell.errorTemplate, { errorMessage: keyMessage }));
  assert.deepEqual(await fake.requests(), []);
  const withoutKey = (await core("session.snapshot")).session;
  assert.equal(withoutKey.id, second.id);
  assert.deepEqual(
    withoutKey.messages.map((message) => message.body),
    second.messages.map((message) => message.body),
  );
  assert.equal(await count("[data-testid=session-resume-failure]"), 0);
  assert.ok(await button(texts.resumeButton, header).isVisible());

  await core("settings.update", { changes: { providerConfigs: claude("test-key") } });
  await button(texts.resumeButton, header).click();
  await waitText("[data-testid=session-score]", fill(shell.scoreTemplate, { score: 83 }));
  assert.equal(await count("[data-testid=session-resume-failure]"), 0);
  assert.equal((await core("session.snapshot")).session.status, "done");
});

test("an aborted session offers to resume, and a refused resume says the core's reason in the header", async () => {
  await fake.script({
    replies: [{ match: { system: extractionPrompt }, reply: { texts: ["[]"] } }],
    default: { texts: Array(40).fill("Langsam. "), delayMs: 250 },
  });
  await button(shell.newButton).click();
  await page.fill("[data-testid=problem-field]", "Wie packe ich Geschirr bruchsicher?");
  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.waitForSelector("[data-testid=column-constructor] [data-testid=caret]");
  await button(shell.abortButton).click();
  await waitText("[data-testid=status-label]", shell.statusLabels.done);
  const aborted = (await core("session.snapshot")).session;
  assert.equal(aborted.terminationReason, "aborted");
  const header = page.getByTestId("session-header");
  assert.ok(await button(texts.resumeButton, header).isVisible());

  // Another window deletes it from the history meanwhile: the resume is refused, and says why.
  const deadline = Date.now() + 15000;
  while ((await entryOf(aborted.id))?.running !== false) {
    assert.ok(Date.now() < deadline, "the aborted run lets go of its session");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await core("history.delete", { id: aborted.id });
  await button(texts.resumeButton, header).click();
  await page.waitForSelector("[data-testid=session-resume-failure]");
  const refusal = await serve.invoke("session.resume", { id: aborted.id });
  assert.equal(refusal.ok, false);
  assert.equal(await text("[data-testid=session-resume-failure]"), fill(texts.resumeFailedTemplate, { message: refusal.error.message }));
  assert.equal((await core("session.snapshot")).session.terminationReason, "aborted");
  await button(shell.newButton).click();
  await page.waitForSelector("[data-testid=problem-input]");
});

test("a session is deleted after the page's question, and a row the core cannot read can only be deleted", async () => {
  const { entries } = await core("history.list");
  assert.ok(entries.length >= 3, JSON.stringify(entries));
  // Neither is the live session (the newest).
  const [, unreadable, doomed] = entries;
  // A row of a newer schema, as a newer Korrin beside this one would leave it.
  const storage = join(serve.home, "data", "app.korrin.desktop", "storage.sqlite3");
  await promisify(execFile)("sqlite3", [storage, `UPDATE session_history SET schema = 99 WHERE id = '${unreadable.id}';`]);

  await openPanel();
  await page.waitForSelector(`${panel} [data-testid=history-row][data-readable=false]`);
  const damaged = row(unreadable.id);
  assert.equal(await damaged.getByTestId("history-outcome").textContent(), texts.unreadableLabel);
  assert.deepEqual(await damaged.getByRole("button").allTextContents(), [texts.deleteButton]);

  // "Nein" keeps the session; "Ja" deletes it.
  await button(texts.deleteButton, row(doomed.id)).click();
  const question = row(doomed.id).getByTestId("history-delete-question");
  assert.equal(await question.getByText(fill(texts.deleteQuestion, { problem: doomed.problem }), { exact: true }).count(), 1);
  await button(texts.noButton, question).click();
  assert.equal(await question.count(), 0);
  assert.ok(await entryOf(doomed.id));
  await button(texts.deleteButton, row(doomed.id)).click();
  await button(texts.yesButton, question).click();
  await row(doomed.id).waitFor({ state: "detached" });
  assert.equal(await entryOf(doomed.id), undefined);

  await button(texts.deleteButton, damaged).click();
  await button(texts.yesButton, damaged.getByTestId("history-delete-question")).click();
  await damaged.waitFor({ state: "detached" });
  assert.equal(await entryOf(unreadable.id), undefined);
  assert.equal(await count(`${panel} [data-testid=history-row]`), entries.length - 2);
});
