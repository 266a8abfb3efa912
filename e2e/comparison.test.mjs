// The debate beside a single answer, the token budget and a model per role, in Chromium against
// `korrin serve` and the fake model server: the finished header with both scores, or why the
// single answer failed; a session stopped by its budget and resumed; the columns naming each
// agent's model when the critic runs on another service. Every setting a test changes is set back
// to null at its end.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { oneRoundScript, prompts } from "./fake_model_server.mjs";
import { fill, pageModules, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

let serve;
let fake;
let browser;
let page;
let shell;
let texts;

const { constructor: constructorPrompt, critic: criticPrompt, teacher: teacherPrompt } = prompts;
// The start of the single answer's prompt; it is sent without a system prompt.
const singleAnswerPrompt = "Beantworte das folgende Problem";
// A word only the single answer holds, to see where its text goes.
const singleAnswerMark = "ALLEINGANG";
const singleAnswerText = `${singleAnswerMark}: Kisten packen, Transporter mieten.`;
const overloaded = JSON.stringify({ type: "error", error: { type: "overloaded_error", message: "Overloaded" } });
const claudeModel = "fake-model";
const criticModel = "fake-gpt-critic";
// The active service, on the fake server.
const claude = () => ({ Claude: { apiKey: "test-key", model: claudeModel, baseUrl: fake.url } });

async function core(command, args = {}) {
  const response = await serve.invoke(command, args);
  assert.equal(response.ok, true, `${command}: ${JSON.stringify(response)}`);
  return response.result;
}

const settings = (changes) => core("settings.update", { changes });

// One cycle of one round; `before` are rules tried first (the single answer and its evaluation).
const scriptSession = (before = []) => fake.script(oneRoundScript(before));

// The request's system prompt and last user text, in either wire format.
function partsOf(request) {
  const body = JSON.parse(request.body);
  const messages = body.messages ?? [];
  const system = typeof body.system === "string" ? body.system : (messages.find((message) => message.role === "system")?.content ?? "");
  const users = messages.filter((message) => message.role === "user");
  return { body, system, user: users[users.length - 1]?.content ?? "" };
}

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  shell = await shellTexts();
  texts = await pageModules('export * from "./shell/session_header_texts"; export { modelTooltipTemplate } from "./usage/texts";');
  await settings({
    activeProvider: "Claude",
    providerConfigs: claude(),
    innerLoopMaxRounds: 1,
    devilMinRounds: 1,
    outerLoopMaxCycles: 1,
    writeJournal: false,
  });
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(30000);
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
});

afterEach(async () => {
  await serve.invoke("session.reset");
  await page.close();
});

const text = (selector) => page.textContent(selector);
const count = (selector) => page.locator(selector).count();
const header = () => page.getByTestId("session-header");
const button = (name, within = page) => within.getByRole("button", { name, exact: true });

async function start(problem) {
  await page.fill("[data-testid=problem-field]", problem);
  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.waitForSelector("[data-testid=session-header]");
}

// Starts a session and waits for its end, done or failed.
async function runSession(problem) {
  await start(problem);
  await page.waitForSelector("[data-testid=session-score], [data-testid=session-error]");
  return (await core("session.snapshot")).session;
}

// Until the fake server has received a request that `wanted` accepts; bounded.
async function requestArrives(wanted) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const found = (await fake.requests()).find(wanted);
    if (found) return found;
    assert.ok(Date.now() < deadline, "the expected request reaches the fake server");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test("a finished session compared with a single answer shows both scores, or why the single answer failed", async () => {
  await settings({ compareWithSingleAnswer: true });
  try {
    // The single answer is scored by the teacher lower than the debate.
    await scriptSession([
      { match: { user: singleAnswerPrompt, times: 1 }, reply: { texts: [singleAnswerText] } },
      { match: { system: teacherPrompt, user: singleAnswerMark, times: 1 }, reply: { texts: ['{"score": 70.6, "approved": false}'] } },
    ]);
    const session = await runSession("Wie plane ich einen Umzug in eine andere Stadt?");
    assert.equal(session.status, "done", JSON.stringify(session.errorMessage));
    assert.equal(session.finalScore, 82.5);
    assert.deepEqual(session.singleAnswer, { status: "done", text: singleAnswerText, score: 70.6 });
    const comparison = fill(texts.comparisonTemplate, { debate: Math.round(session.finalScore), single: Math.round(session.singleAnswer.score) });
    assert.equal(comparison, "Debatte 83 · Einzelantwort 71");
    assert.equal(await text("[data-testid=session-comparison]"), comparison);
    assert.equal(await text("[data-testid=session-score]"), fill(shell.scoreTemplate, { score: 83 }));
    await page.screenshot({ path: join(screenshots, "comparison-header.png") });

    // Two requests more than the debate: the single answer, alone, and its evaluation; the
    // single answer's text reaches no other request.
    const requests = (await fake.requests()).map(partsOf);
    const single = requests.filter((request) => request.user.startsWith(singleAnswerPrompt));
    assert.equal(single.length, 1);
    assert.equal(single[0].system, "");
    assert.equal(single[0].body.model, claudeModel);
    const holding = requests.filter((request) => JSON.stringify(request.body).includes(singleAnswerMark));
    assert.equal(holding.length, 1);
    assert.ok(holding[0].system.includes(teacherPrompt));
    assert.equal(requests.filter((request) => request.system.includes(teacherPrompt)).length, 2);

    // The single answer's request fails: the debate is still done, and the header says why.
    await button(shell.newButton).click();
    await page.waitForSelector("[data-testid=problem-input]");
    await scriptSession([{ match: { user: singleAnswerPrompt, times: 1 }, reply: { status: 529, body: overloaded } }]);
    const failed = await runSession("Wie verteile ich die Umzugskosten gerecht?");
    assert.equal(failed.status, "done", JSON.stringify(failed.errorMessage));
    assert.equal(failed.finalScore, 82.5);
    assert.equal(failed.singleAnswer.status, "error");
    assert.equal(failed.singleAnswer.score, undefined);
    // The record keeps the whole failure text; the header shows it once.
    const failure = fill(texts.singleAnswerFailed, { message: `Claude API error 529: ${overloaded}` });
    assert.equal(failed.singleAnswer.errorMessage, failure);
    // No evaluation of an answer that never came.
    const sent = (await fake.requests()).map(partsOf);
    assert.equal(sent.filter((request) => request.system.includes(teacherPrompt)).length, 1);
    assert.equal(await text("[data-testid=session-comparison]"), failure);
  } finally {
    await settings({ compareWithSingleAnswer: null });
  }
});

test("a session stops at its token budget after the first turn, says so, and can be resumed", async () => {
  // The fake Claude reports 10 input tokens and more than none output per reply: the first turn
  // passes the budget.
  await settings({ sessionTokenBudget: 10 });
  try {
    await scriptSession();
    const session = await runSession("Wie packe ich Geschirr bruchsicher?");
    assert.equal(session.status, "done");
    assert.equal(session.budgetReached, true);
    assert.equal(session.terminationReason, "aborted");
    assert.deepEqual(
      session.messages.map((message) => message.agent),
      ["constructor"],
    );
    const requests = (await fake.requests()).map(partsOf);
    assert.equal(requests.filter((request) => request.system.includes(criticPrompt)).length, 0);
    assert.equal(requests.filter((request) => request.system.includes(teacherPrompt)).length, 0);
    assert.equal(await text("[data-testid=session-budget]"), texts.budgetReached);
    assert.ok(await button(texts.resumeButton, header()).isVisible());

    // Without the budget the resumed run goes on from the critic's turn to the teacher's verdict.
    await settings({ sessionTokenBudget: null });
    const deadline = Date.now() + 15000;
    for (;;) {
      const { entries } = await core("history.list");
      if (entries.find((entry) => entry.id === session.id)?.running === false) break;
      assert.ok(Date.now() < deadline, "the stopped run lets go of its session");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await button(texts.resumeButton, header()).click();
    await page.waitForFunction((score) => document.querySelector("[data-testid=session-score]")?.textContent === score, fill(shell.scoreTemplate, { score: 83 }));
    const resumed = (await core("session.snapshot")).session;
    assert.equal(resumed.id, session.id);
    assert.equal(resumed.status, "done");
    assert.equal(resumed.budgetReached, undefined);
    assert.deepEqual(
      resumed.messages.map((message) => message.agent),
      ["constructor", "devil"],
    );
    assert.equal(await count("[data-testid=session-budget]"), 0);
  } finally {
    await settings({ sessionTokenBudget: null });
  }
});

test("with the critic on another service, each column names its agent's model while the session runs", async () => {
  await settings({
    providerConfigs: { ...claude(), OpenAI: { apiKey: "test-key-openai", model: "fake-gpt", baseUrl: fake.url } },
    roleModels: { devil: { service: "OpenAI", model: criticModel } },
  });
  try {
    // The critic's answer stalls, so the session is still running when the page is read.
    await scriptSession([{ match: { system: criticPrompt, format: "openai" }, reply: { texts: ["Einwand"], fault: { kind: "stall", afterBytes: 0 } } }]);
    await start("Wie finde ich eine Wohnung in einer fremden Stadt?");
    const critic = await requestArrives((request) => partsOf(request).system.includes(criticPrompt));
    assert.equal(critic.format, "openai");
    assert.equal(critic.target.endsWith("/chat/completions"), true, critic.target);
    assert.equal(JSON.parse(critic.body).model, criticModel);
    assert.equal(critic.headers.authorization, "Bearer test-key-openai");
    const constructor = (await fake.requests()).find((request) => partsOf(request).system.includes(constructorPrompt));
    assert.equal(constructor.format, "anthropic");
    assert.equal(JSON.parse(constructor.body).model, claudeModel);

    const session = (await core("session.snapshot")).session;
    assert.equal(session.status, "running");
    assert.deepEqual(session.models.constructor, { service: "Claude", model: claudeModel });
    assert.deepEqual(session.models.devil, { service: "OpenAI", model: criticModel });
    assert.equal(await text("[data-testid=status-label]"), shell.statusLabels.running);
    for (const [agent, { service, model }] of Object.entries({ constructor: session.models.constructor, devil: session.models.devil })) {
      const label = page.locator(`[data-testid=column-${agent}] [data-testid=column-model]`);
      assert.equal(await label.textContent(), model, agent);
      assert.equal(await label.getAttribute("title"), fill(texts.modelTooltipTemplate, { model, service }), agent);
    }

    await button(shell.abortButton).click();
    await page.waitForSelector("[data-testid=session-score]");
    assert.equal((await core("session.snapshot")).session.terminationReason, "aborted");
  } finally {
    await settings({ roleModels: null, providerConfigs: claude() });
  }
});
