// A user's whole session in Chromium against `korrin serve` and the fake model server: the
// problem input, both columns streaming, the round-extension prompt, the teacher panel, the
// result and a new start; and the edge cases of the main window, the conversation and the prompt.
// Every wait is on a state of the page; the fake server's script fixes what streams and how.
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { fileURLToPath } from "node:url";
import { fill, screenshots, shellTexts, signalLabels, startKorrin, stopKorrin } from "./korrin_serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// Where the screenshots go: the build folder under ctest; KORRIN_SCREENSHOTS=docs/screenshots
// renews the ones kept in the project.

let serve;
let fake;
let browser;
let texts;
let labels;
let page;
let dialogs;

// The system prompts of the four kinds of request, told apart by a phrase of each.
const constructorPrompt = "analytischer Konstrukteur";
const criticPrompt = "analytischer Kritiker";
const teacherPrompt = "Lehrer-Agent";
const extractionPrompt = "Extrahiere alle atomaren Argumente";

const teacherAnswer = {
  score: 84.6,
  // "konsistenz" is missing: the panel shows the record without it.
  breakdown: { vollstaendigkeit: 17, umsetzbarkeit: 12, robustheit: 11, tiefe: 20 },
  approved: true,
  feedback: "Tragfähig, mit klaren Schritten.",
  missing_aspects: ["Kosten", "Zeitplan", "Risiken", "Personal", "Wartung", "Schulung"],
};

const extraction = { match: { system: extractionPrompt }, reply: { texts: ['["Ein Argument mit mehr als zwanzig Zeichen"]'] } };
const teacher = { match: { system: teacherPrompt }, reply: { texts: [JSON.stringify(teacherAnswer)] } };
const laterConstructor = {
  match: { system: constructorPrompt },
  reply: { texts: ["Verfeinerter Vorschlag.\n", "AKTUELLER LÖSUNGSSTAND:\n- Punkt eins\n- Punkt zwei\n\nSIGNAL: [READY_FOR_REVIEW]"] },
};
const laterCritic = { match: { system: criticPrompt }, reply: { texts: ["Noch offen: ", "die Kosten.\nSIGNAL: [CHALLENGING]"] } };

async function settings(changes) {
  const response = await serve.invoke("settings.update", { changes });
  assert.equal(response.ok, true, JSON.stringify(response));
}

// Claude at the fake server, one inner round before the prompt, one cycle.
async function useFakeClaude(extra = {}) {
  await settings({
    activeProvider: "Claude",
    providerConfigs: { Claude: { apiKey: "test-key", model: "fake-model", baseUrl: fake.url } },
    innerLoopMaxRounds: 1,
    devilMinRounds: 2,
    outerLoopMaxCycles: 1,
    writeJournal: false,
    ...extra,
  });
}

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  texts = await shellTexts();
  labels = await signalLabels();
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  dialogs = [];
  page.on("dialog", async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
});

afterEach(async () => {
  // Leave no session behind for the next test.
  await serve.invoke("session.reset");
  await page.close();
});

const text = (selector) => page.textContent(selector);
const button = (name) => page.getByRole("button", { name, exact: true });
const count = (selector) => page.locator(selector).count();

async function waitText(selector, expected) {
  await page.waitForFunction(
    ({ selector, expected }) => document.querySelector(selector)?.textContent === expected,
    { selector, expected },
  );
}

async function dragGrip(dy) {
  const grip = await page.locator("[data-testid=teacher-grip]").boundingBox();
  const x = grip.x + grip.width / 2;
  const y = grip.y + grip.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y + dy / 2);
  await page.mouse.move(x, y + dy);
  await page.mouse.up();
  return (await page.locator("[data-testid=teacher-panel]").boundingBox()).height;
}

async function startWith(problem) {
  await page.fill("[data-testid=problem-field]", problem);
  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.waitForSelector("[data-testid=session-header]");
}

test("a whole session: start with Control+Enter, stream, extend, evaluate, finish and start anew", async () => {
  await useFakeClaude();
  await fake.script({
    replies: [
      extraction,
      teacher,
      {
        match: { system: constructorPrompt, times: 1 },
        reply: {
          texts: ["Erster Vorschlag: ", "ein Plan in drei Schritten.\n", "AKTUELLER LÖSUNGSSTAND:\n- Schritt eins\n", "SIGNAL: [READY_FOR_REVIEW]"],
          delayMs: 300,
        },
      },
      {
        match: { system: criticPrompt, times: 1 },
        reply: { texts: ["Einwand: ", "Was geschieht unter Last?", "\nSIGNAL: [CHALLENGING]"], headersDelayMs: 600, delayMs: 400 },
      },
      laterConstructor,
      laterCritic,
    ],
  });

  // The empty form: the button waits for text, blank text starts nothing.
  assert.equal(await page.getAttribute("[data-testid=problem-field]", "placeholder"), texts.problemPlaceholder);
  assert.equal(await text("[data-testid=status-bar]"), texts.ready);
  assert.equal(await page.isDisabled("[data-testid=start-button]"), true);
  await page.fill("[data-testid=problem-field]", "  \n\n   ");
  assert.equal(await page.isDisabled("[data-testid=start-button]"), true);
  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.press("[data-testid=problem-field]", "Meta+Enter");
  assert.equal(await count("[data-testid=problem-input]"), 1);
  // Enter alone is a line break.
  await page.fill("[data-testid=problem-field]", "Wie plane ich");
  await page.press("[data-testid=problem-field]", "Enter");
  await page.type("[data-testid=problem-field]", "einen Umzug?  ");
  assert.equal(await page.inputValue("[data-testid=problem-field]"), "Wie plane ich\neinen Umzug?  ");
  assert.equal(await page.isDisabled("[data-testid=start-button]"), false);
  await page.screenshot({ path: join(screenshots, "problem-input.png") });

  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.waitForSelector("[data-testid=session-header]");
  assert.equal(await text("[data-testid=session-problem]"), "Wie plane ich\neinen Umzug?");
  assert.ok(await button(texts.abortButton).isVisible());

  // The constructor streams: its text grows with a caret; the critic's column stays empty.
  await page.waitForSelector("[data-testid=column-constructor] [data-testid=caret]");
  await page.waitForFunction(() =>
    document.querySelector("[data-testid=column-constructor] [data-testid=message-body]")?.textContent?.startsWith("Erster Vorschlag"),
  );
  assert.equal(await count("[data-testid=column-devil] [data-testid=message]"), 0);
  assert.equal(await count("[data-testid=column-devil] [data-testid=thinking]"), 0);
  assert.equal(await page.getAttribute("[data-testid=column-constructor]", "data-active"), "true");
  assert.equal(await text("[data-testid=status-cycle]"), fill(texts.cycleTemplate, { n: 1, m: texts.cycleUnknown }));
  await waitText("[data-testid=status-label]", texts.statusLabels.running);

  // The badge follows the settings at once; the running session keeps its provider.
  await settings({ activeProvider: "OpenAI" });
  await waitText("[data-testid=provider-badge]", "OpenAI");

  // The critic's turn begins with an empty bubble, then streams with the caret.
  await page.waitForSelector("[data-testid=column-devil] [data-testid=message]");
  assert.equal(await text("[data-testid=column-devil] [data-testid=message-body]"), "");
  assert.equal(await count("[data-testid=caret]"), 0);
  await page.waitForSelector("[data-testid=column-devil] [data-testid=caret]");
  const constructorBubble = "[data-testid=column-constructor] [data-testid=message]";
  assert.equal(await text(`${constructorBubble} [data-testid=message-body]`), "Erster Vorschlag: ein Plan in drei Schritten.\nAKTUELLER LÖSUNGSSTAND:\n- Schritt eins");
  assert.equal(await text(`${constructorBubble} [data-testid=signal-badge]`), labels["[READY_FOR_REVIEW]"]);
  await page.screenshot({ path: join(screenshots, "running-session.png") });

  // At the round limit the prompt asks; the field stays within 1 to 20.
  await page.waitForSelector("[data-testid=extension-prompt]");
  const criticBubble = "[data-testid=column-devil] [data-testid=message]";
  assert.equal(await text(`${criticBubble} [data-testid=message-body]`), "Einwand: Was geschieht unter Last?");
  assert.equal(await text(`${criticBubble} [data-testid=signal-badge]`), labels["[CHALLENGING]"]);
  assert.equal(await text(`${criticBubble} .message__position`), fill(texts.roundCycleTemplate, { round: 1, cycle: 1 }));
  assert.equal(await text("[data-testid=extension-position]"), fill(texts.extensionPosition, { cycle: 1, round: 1 }));
  assert.equal(await text(".preset--selected"), "+4");
  assert.equal(await text("[data-testid=extend-button]"), fill(texts.extendTemplate, { n: 4 }));
  await page.screenshot({ path: join(screenshots, "extension-prompt.png") });
  await page.fill("[data-testid=extension-rounds]", "50");
  assert.equal(await page.inputValue("[data-testid=extension-rounds]"), "20");
  await page.fill("[data-testid=extension-rounds]", "");
  assert.equal(await page.inputValue("[data-testid=extension-rounds]"), "1");
  await page.fill("[data-testid=extension-rounds]", "12");
  assert.equal(await text("[data-testid=extend-button]"), fill(texts.extendTemplate, { n: 12 }));
  assert.equal(await count(".preset--selected"), 0);
  // The backdrop covers the window: its buttons cannot be reached.
  await assert.rejects(button(texts.abortButton).click({ timeout: 300 }));
  await button("+4").click();
  await button(fill(texts.extendTemplate, { n: 4 })).click();

  // Four more rounds run, then the prompt asks again at round 5.
  await waitText("[data-testid=extension-position]", fill(texts.extensionPosition, { cycle: 1, round: 5 }));
  assert.equal(await count("[data-testid=column-constructor] [data-testid=message]"), 5);
  await button("+6").click();
  assert.equal(await text("[data-testid=extend-button]"), fill(texts.extendTemplate, { n: 6 }));
  await button(texts.finishButton).click();

  // The teacher's evaluation ends the session: the score rounded, bars by their thresholds.
  await waitText("[data-testid=status-label]", texts.statusLabels.done);
  assert.equal(await count("[data-testid=extension-prompt]"), 0);
  assert.equal(await text("[data-testid=session-score]"), fill(texts.scoreTemplate, { score: 85 }));
  assert.equal(await text("[data-testid=status-cycle]"), fill(texts.cycleTemplate, { n: 1, m: 1 }));
  assert.equal(await text("[data-testid=status-claims]"), fill(texts.claimsTemplate, { count: 1 }));
  assert.equal(await page.getAttribute("[data-testid=column-constructor]", "data-active"), "false");
  assert.equal(await count("[data-testid=caret]"), 0);
  const bars = await page.$$eval("[data-testid=teacher-dimensions] [data-testid=score-bar]", (elements) =>
    elements.map((bar) => [bar.querySelector(".score-bar__label").textContent, bar.dataset.tone, bar.querySelector("[data-testid=score-value]").textContent]),
  );
  assert.deepEqual(
    bars,
    texts.dimensions.map((dimension, index) => [dimension.label, ...[["green", "17"], ["orange", "12"], ["red", "11"], ["green", "20"], ["none", "–"]][index]]),
  );
  assert.equal(await text("[data-testid=teacher-total] [data-testid=score-value]"), "84.6");
  assert.equal(await page.getAttribute("[data-testid=teacher-total] [data-testid=score-bar]", "data-tone"), "orange");
  assert.equal(await text("[data-testid=verdict]"), texts.approved);
  assert.equal(await text("[data-testid=teacher-feedback]"), teacherAnswer.feedback);
  assert.deepEqual(await page.$$eval("[data-testid=aspect-chip]", (chips) => chips.map((chip) => chip.textContent)), teacherAnswer.missing_aspects.slice(0, 4));
  assert.equal(await page.getAttribute("[data-testid=teacher-grip]", "title"), texts.gripTooltip);
  await page.screenshot({ path: join(screenshots, "finished-session.png") });

  // The panel's height follows the grip within 80 to 420 pixels.
  assert.equal((await page.locator("[data-testid=teacher-panel]").boundingBox()).height, 130);
  assert.equal(await dragGrip(-500), 420);
  assert.equal(await dragGrip(400), 80);

  // The summary opens over the window and closes again.
  await button(texts.summaryButton).click();
  await page.waitForSelector("[data-testid=summary-panel]");
  await page.click(`[data-testid=summary-panel] [aria-label="${texts.closeButton}"]`);
  await page.waitForSelector("[data-testid=summary-panel]", { state: "detached" });

  // The provider stayed Claude for the whole run, although the badge changed.
  const requests = await fake.requests();
  assert.ok(requests.length >= 21, `${requests.length} requests`);
  assert.ok(requests.every((request) => request.format === "anthropic"));

  // "Neu" returns to an empty problem input; a new session there opens the prompt with the
  // number chosen last.
  await button(texts.newButton).click();
  await page.waitForSelector("[data-testid=problem-input]");
  assert.equal(await page.inputValue("[data-testid=problem-field]"), "");
  assert.equal(await text("[data-testid=status-bar]"), texts.ready);
  await settings({ activeProvider: "Claude" });
  await startWith("Noch eine Frage");
  await page.waitForSelector("[data-testid=extension-prompt]");
  assert.equal(await text(".preset--selected"), "+6");
  await button(texts.finishButton).click();
  await waitText("[data-testid=status-label]", texts.statusLabels.done);
  // A new session's teacher panel starts at its first height again.
  assert.equal((await page.locator("[data-testid=teacher-panel]").boundingBox()).height, 130);
  assert.deepEqual(dialogs, []);
});

test("without a key the error shows at once, and a restart returns to an empty input", async () => {
  await settings({ activeProvider: "Claude", providerConfigs: { Claude: { apiKey: "  ", baseUrl: fake.url } } });
  await fake.script({ replies: [] });
  const problem = "Ein langes Problem ".repeat(11).slice(0, 200);
  await startWith(problem);
  await waitText("[data-testid=status-label]", "error");
  // Only the first 80 characters stand in the header, cut with an ellipsis by the layout.
  assert.equal(await text("[data-testid=session-problem]"), problem.slice(0, 80));
  const error = await text("[data-testid=session-error]");
  const snapshot = await serve.invoke("session.snapshot");
  assert.match(snapshot.result.session.errorMessage, /Claude/);
  assert.equal(error, texts.errorTemplate.replace("{errorMessage}", snapshot.result.session.errorMessage));
  assert.ok(await button(texts.restartButton).isVisible());
  assert.equal(await count("[data-testid=teacher-waiting], [data-testid=teacher-panel]"), 0);
  assert.equal((await fake.requests()).length, 0);
  await button(texts.restartButton).click();
  await page.waitForSelector("[data-testid=problem-input]");
  assert.equal(await page.inputValue("[data-testid=problem-field]"), "");
});

test("a streamed reply shows markup as text, and an abort before the first evaluation ends with 0", async () => {
  await useFakeClaude({ innerLoopMaxRounds: 8 });
  const hostile = "<img src=x onerror=alert(1)> <script>window.__korrinInjected = 1</script> <b>fett</b>";
  await fake.script({
    replies: [
      extraction,
      teacher,
      // The markup comes early; the reply then drips on for several seconds, time enough to abort.
      { match: { system: constructorPrompt }, reply: { texts: ["Antwort: ", hostile, ...Array(30).fill(" …")], delayMs: 300 } },
      laterCritic,
    ],
  });
  await startWith("Eine Frage");
  await page.waitForSelector("[data-testid=teacher-waiting]");
  assert.equal(await text("[data-testid=teacher-waiting]"), texts.teacherWaiting);
  await page.waitForFunction(
    (hostile) => document.querySelector("[data-testid=column-constructor] [data-testid=message-body]")?.textContent?.includes(hostile),
    hostile,
  );
  const bubble = "[data-testid=column-constructor] [data-testid=message-body]";
  assert.equal(await count(`${bubble} img, ${bubble} script, ${bubble} b`), 0);
  assert.equal(await page.evaluate(() => window.__korrinInjected), undefined);

  await button(texts.abortButton).click();
  await waitText("[data-testid=status-label]", texts.statusLabels.done);
  assert.equal(await text("[data-testid=session-score]"), fill(texts.scoreTemplate, { score: 0 }));
  assert.ok(await button(texts.summaryButton).isVisible());
  assert.ok(await button(texts.newButton).isVisible());
  assert.equal(await count("[data-testid=teacher-waiting], [data-testid=teacher-panel]"), 0);
  // The text that had arrived stays, and it is still plain text.
  assert.match(await text(bubble), /^Antwort: <img src=x/);
  assert.deepEqual(dialogs, []);
});

test("the window's title bar shows its symbols together on hover, and panels open from the status bar", async () => {
  // The page as the desktop window loads it: requests go through the window's message handler
  // (here handed on to the server), and the window buttons are drawn.
  const desk = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const sent = [];
  await desk.exposeFunction("__sent", (request) => sent.push(JSON.parse(request).command));
  await desk.addInitScript((token) => {
    window.webkit = {
      messageHandlers: {
        korrin: {
          postMessage: async (request) => {
            window.__sent(request);
            const response = await fetch("/api/invoke", {
              method: "POST",
              headers: { "Content-Type": "application/json", "X-Korrin-Token": token },
              body: request,
            });
            return response.text();
          },
        },
      },
    };
  }, serve.token);
  try {
    await desk.goto(serve.address);
    await desk.waitForSelector("[data-testid=window-minimize]");
    const symbols = () => desk.$$eval(".window-button__symbol", (spans) => spans.map((span) => getComputedStyle(span).visibility));
    assert.deepEqual(await symbols(), ["hidden", "hidden", "hidden"]);
    await desk.hover("[data-testid=window-minimize]");
    assert.deepEqual(await symbols(), ["visible", "visible", "visible"]);
    assert.deepEqual(await desk.$$eval(".window-button__symbol", (spans) => spans.map((span) => span.textContent)), [
      texts.closeSymbol,
      texts.minimizeSymbol,
      texts.maximizeSymbol,
    ]);
    await desk.click("[data-testid=window-close]");
    for (let tries = 0; tries < 50 && !sent.includes("window.close"); tries++) await desk.waitForTimeout(100);
    assert.ok(sent.includes("window.close"), "the close button asks the window to close");
  } finally {
    await desk.close();
  }
  // A browser tab has its own controls: no window buttons there.
  assert.equal(await count(".window-button"), 0);

  await page.click(`[title="${texts.settingsTooltip}"]`);
  await page.waitForSelector("[data-testid=settings-panel]");
  assert.equal(await page.$eval("[data-testid=settings-panel]", (panel) => getComputedStyle(panel).zIndex), "1000");
  await page.click(`[data-testid=settings-panel] [aria-label="${texts.closeButton}"]`);
  await page.click(`[title="${texts.knowledgeTooltip}"]`);
  await page.waitForSelector("[data-testid=knowledge-panel]");
  await page.click(`[data-testid=knowledge-panel] [aria-label="${texts.closeButton}"]`);
  await page.waitForSelector("[data-testid=knowledge-panel]", { state: "detached" });
});
