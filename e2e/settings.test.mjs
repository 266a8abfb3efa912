// The settings panel in Chromium against `korrin serve` and the fake model server, walked as a
// person would: services switched and edited, "Abbrechen" and "Speichern", the connection test
// (a reply, a service error, a panel closed during the test), the number fields, the journal
// folder in a browser tab, keys removed, and input the core refuses. The store is read through
// the bridge after each step; no key typed in the panel may come back in any response.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { fill, pageModules, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

let serve;
let fake;
let browser;
let texts;
let shell;
let page;
// Every bridge response the page received, as text.
let responses;

const storedKey = "sk-ant-e2e-stored-key-0001";
const typedKey = "sk-openai-e2e-typed-key-4711";


async function update(changes) {
  const response = await serve.invoke("settings.update", { changes });
  assert.equal(response.ok, true, JSON.stringify(response));
  return response.result;
}

async function stored() {
  const response = await serve.invoke("settings.get");
  assert.equal(response.ok, true, JSON.stringify(response));
  return response.result;
}

// Every service at the fake server; Claude has a stored key, the others none.
async function baseline() {
  const entry = (model) => ({ apiKey: "", model, maxTokens: 4096, temperature: 0.7, baseUrl: fake.url });
  await update({
    activeProvider: "Claude",
    providerConfigs: {
      Claude: { ...entry("claude-haiku-4-5-20251001"), apiKey: storedKey },
      OpenAI: entry("gpt-4.1-mini"),
      Gemini: entry("gemini-2.5-flash"),
      OpenRouter: entry("anthropic/claude-haiku-4-5"),
      Ollama: { apiKey: "", model: "llama3.2", maxTokens: 4096, temperature: 0.7 },
    },
    innerLoopMaxRounds: 8,
    devilMinRounds: 2,
    outerLoopMaxCycles: 5,
    scoreThreshold: 85,
    similarityThreshold: 0.876,
    outputPath: "",
    writeJournal: true,
    // The additions of the tab "Modelle": null removes them.
    roleModels: null,
    modelPrices: null,
    sessionTokenBudget: null,
    compareWithSingleAnswer: null,
  });
}

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  // The panel's texts from its own module: the characters the panel shows.
  texts = await pageModules('export * from "./settings/texts";');
  shell = await shellTexts();
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  await baseline();
  await fake.script({ default: { texts: ["OK"] } });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  responses = [];
  page.on("response", async (response) => {
    if (response.url().includes("/api/invoke")) responses.push(await response.text().catch(() => ""));
  });
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
});

afterEach(async () => {
  await page.close();
  for (const text of responses) assert.equal(text.includes(storedKey) || text.includes(typedKey), false, text);
});

const panel = "[data-testid=settings-panel]";
const byTest = (id) => `[data-testid=${id}]`;
const button = (name) => page.getByRole("button", { name, exact: true });

async function openPanel() {
  await page.getByRole("button", { name: shell.settingsTooltip, exact: true }).click();
  await page.waitForSelector(byTest("tab-provider"));
}

async function openTab(key) {
  await page.click(byTest(`tab-button-${key}`));
  await page.waitForSelector(byTest(`tab-${key}`));
}

async function placeholder(id) {
  return page.getAttribute(byTest(id), "placeholder");
}

async function waitFor(predicate) {
  while (!(await predicate())) await new Promise((resolve) => setTimeout(resolve, 25));
}

test("switching services shows each one's key and model; Abbrechen keeps the store, Speichern stores both services", async () => {
  const before = await stored();
  await openPanel();
  // Claude: a stored key, the model with its chip, the link to the service's model overview.
  assert.equal(await placeholder("api-key"), texts.keyStoredPlaceholder);
  assert.equal(await page.inputValue(byTest("api-key")), "");
  assert.equal(await page.inputValue(byTest("model")), "claude-haiku-4-5-20251001");
  assert.equal(await placeholder("model"), "claude-haiku-4-5-20251001");
  assert.equal(await page.textContent(".settings-chip--selected"), "claude-haiku-4-5-20251001");
  assert.equal(await page.getAttribute(".settings-chip--selected", "title"), "Schnell & günstig — ideal für Agenten");
  assert.equal(await page.textContent(byTest("models-link")), fill(texts.modelsLink, { provider: "Claude" }));
  assert.equal(await page.getAttribute(byTest("models-link"), "target"), "_blank");
  assert.match(await page.getAttribute(byTest("models-link"), "href"), /^https:\/\//);
  assert.equal(await page.isEnabled(byTest("test-button")), true);
  await page.screenshot({ path: join(screenshots, "settings-provider.png") });

  // OpenAI: no key (the test button waits for one), its own model; then edits of both services.
  const editBoth = async () => {
    await page.click(byTest("provider-OpenAI"));
    assert.equal(await placeholder("api-key"), texts.keyPlaceholders.OpenAI);
    assert.equal(await page.inputValue(byTest("model")), "gpt-4.1-mini");
    assert.equal(await page.isEnabled(byTest("test-button")), false);
    await page.getByRole("button", { name: "o4-mini", exact: true }).click();
    await page.fill(byTest("api-key"), typedKey);
    assert.equal(await page.isEnabled(byTest("test-button")), true);
    await page.click(byTest("provider-Claude"));
    assert.equal(await page.inputValue(byTest("api-key")), "");
    await page.fill(byTest("model"), "claude-sonnet-4-6");
    assert.equal(await page.textContent(".settings-chip--selected"), "claude-sonnet-4-6");
    await page.click(byTest("provider-OpenAI"));
    assert.equal(await page.inputValue(byTest("model")), "o4-mini");
  };
  await editBoth();
  await page.click(byTest("settings-cancel"));
  await page.waitForSelector(panel, { state: "detached" });
  assert.deepEqual(await stored(), before);

  // Reopened, the panel shows the stored record again.
  await openPanel();
  assert.equal(await page.getAttribute(byTest("provider-Claude"), "aria-pressed"), "true");
  assert.equal(await page.inputValue(byTest("model")), "claude-haiku-4-5-20251001");
  await editBoth();
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.equal(await page.textContent(byTest("settings-saved")), texts.savedNote);
  const after = await stored();
  assert.equal(after.activeProvider, "OpenAI");
  assert.equal(after.providerConfigs.OpenAI.model, "o4-mini");
  assert.equal(after.providerConfigs.OpenAI.keySet, true);
  assert.equal(after.providerConfigs.Claude.model, "claude-sonnet-4-6");
  assert.equal(after.providerConfigs.Claude.keySet, true, "the stored key stays");
  // The title bar follows at once; the key field now says a key is stored.
  await page.waitForFunction(() => document.querySelector("[data-testid=provider-badge]")?.textContent === "OpenAI");
  assert.equal(await placeholder("api-key"), texts.keyStoredPlaceholder);
  assert.equal(await page.inputValue(byTest("api-key")), "");
  // The next edit clears the note; the panel stays open.
  await page.fill(byTest("model"), "o3");
  assert.equal(await page.locator(byTest("settings-saved")).count(), 0);

  // The grip resizes down to 480 × 400 at most; Escape closes the panel.
  const grip = await page.locator(byTest("resize-grip")).boundingBox();
  await page.mouse.move(grip.x + 9, grip.y + 9);
  await page.mouse.down();
  await page.mouse.move(grip.x - 400, grip.y - 400);
  await page.mouse.up();
  const box = await page.locator(".settings").boundingBox();
  assert.deepEqual([box.width, box.height], [480, 400]);
  await page.keyboard.press("Escape");
  await page.waitForSelector(panel, { state: "detached" });
  assert.equal((await stored()).providerConfigs.OpenAI.model, "o4-mini");
});

test("the connection test runs on the working copy: a reply cut to 60, a service error cut to 120", async () => {
  const reply = `${"Verbindung steht, alles bestens. ".repeat(3)}Ende`;
  await fake.script({ default: { texts: [reply] } });
  await openPanel();
  // Unsaved: another model and a typed key are what the core tests.
  await page.fill(byTest("model"), "modell-ungespeichert");
  await page.fill(byTest("api-key"), "sk-ant-e2e-typed-test-key");
  // The request is held until the loading state has been seen.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/api/invoke", async (route) => {
    if (JSON.parse(route.request().postData() ?? "{}").command === "settings.testConnection") await held;
    await route.continue();
  });
  await page.click(byTest("test-button"));
  await page.waitForSelector(byTest("test-spinner"));
  assert.equal(await page.textContent(byTest("test-button")), texts.testingText);
  assert.equal(await page.isEnabled(byTest("test-button")), false);
  release();
  await page.waitForSelector(byTest("test-result"));
  assert.equal(await page.textContent(byTest("test-result")), `${texts.okPrefix}Verbindung OK · Antwort: "${reply.slice(0, 60)}"`);
  const [request] = await fake.requests();
  assert.equal(JSON.parse(request.body).model, "modell-ungespeichert");
  assert.equal(request.headers["x-api-key"], "sk-ant-e2e-typed-test-key");
  await page.unroute("**/api/invoke");

  // A refused key: the service's answer, cut to 120 characters, in red.
  const body = JSON.stringify({ type: "error", error: { type: "authentication_error", message: `invalid x-api-key ${"x".repeat(120)}` } });
  await fake.script({ default: { status: 401, body } });
  await page.click(byTest("test-button"));
  await page.waitForSelector(".settings-test__result--error");
  assert.equal(await page.textContent(byTest("test-result")), `${texts.errorPrefix}${`Claude API error 401: ${body}`.slice(0, 120)}`);
  await page.screenshot({ path: join(screenshots, "settings-connection-error.png") });
  // Nothing of the test was stored.
  assert.equal((await stored()).providerConfigs.Claude.model, "claude-haiku-4-5-20251001");
});

test("closing the panel during a test cancels the request and shows nothing", async () => {
  // The service never answers: only a cancel ends the test.
  await fake.script({ default: { fault: "noHeaders" } });
  const answers = [];
  page.on("response", async (response) => {
    const request = JSON.parse(response.request().postData() ?? "{}");
    if (request.command === "settings.testConnection") answers.push(JSON.parse(await response.text()));
  });
  await openPanel();
  await page.click(byTest("test-button"));
  await waitFor(async () => (await fake.requests()).length === 1);
  await page.keyboard.press("Escape");
  await page.waitForSelector(panel, { state: "detached" });
  await waitFor(async () => answers.length === 1);
  assert.equal(answers[0].error?.name, "AbortError", JSON.stringify(answers[0]));
  await openPanel();
  assert.equal(await page.locator(byTest("test-result")).count(), 0);
  assert.equal(await page.isEnabled(byTest("test-button")), true);
});

test("number fields store what is typed: similarity ×100, 150 as typed, an emptied field 0; refused input stores nothing", async () => {
  await openPanel();
  await openTab("models");
  assert.equal(await page.inputValue(byTest("teacher-model")), "claude-opus-4-6");
  await page.screenshot({ path: join(screenshots, "settings-models.png") });
  await openTab("behavior");
  assert.equal(await page.inputValue(byTest("field-similarityThreshold")), "88");
  assert.equal(await page.inputValue(byTest("field-scoreThreshold")), "85");
  await page.screenshot({ path: join(screenshots, "settings-behavior.png") });
  await page.fill(byTest("field-scoreThreshold"), "150");
  await page.fill(byTest("field-outerLoopMaxCycles"), "");
  await page.fill(byTest("field-similarityThreshold"), "90");
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  const saved = await stored();
  assert.equal(saved.scoreThreshold, 150);
  assert.equal(saved.outerLoopMaxCycles, 0);
  assert.equal(saved.similarityThreshold, 0.9);

  // A fraction in a field of whole numbers: the core refuses it, the footer says so, nothing changes.
  await page.fill(byTest("field-innerLoopMaxRounds"), "2.5");
  await page.fill(byTest("field-devilMinRounds"), "3");
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-failure"));
  assert.equal(await page.textContent(byTest("settings-failure")), 'settings.patch: "innerLoopMaxRounds" muss eine ganze Zahl sein');
  assert.equal(await page.locator(byTest("settings-saved")).count(), 0);
  assert.deepEqual(await stored(), saved);

  // The tab "Modelle": the two overrides, stored with the rest.
  await openTab("models");
  await page.fill(byTest("teacher-model"), "claude-sonnet-4-6");
  await openTab("behavior");
  await page.fill(byTest("field-innerLoopMaxRounds"), "4");
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  const again = await stored();
  assert.equal(again.teacherModel, "claude-sonnet-4-6");
  assert.equal(again.innerLoopMaxRounds, 4);
  assert.equal(again.devilMinRounds, 3);
});

test("the journal folder is a path field in a browser tab; turning the journal off keeps the path", async () => {
  await openPanel();
  await openTab("journal");
  assert.equal(await page.locator(byTest("choose-folder")).count(), 0);
  assert.equal(await placeholder("output-path-field"), texts.noFolder);
  assert.equal(await page.locator(byTest("sessions-path")).count(), 0);
  await page.fill(byTest("output-path-field"), "/tmp/korrin-journal");
  assert.equal(
    await page.textContent(byTest("sessions-path")),
    `${texts.sessionsPathBefore}${fill(texts.sessionsPath, { outputPath: "/tmp/korrin-journal" })}${texts.sessionsPathAfter}`,
  );
  await page.screenshot({ path: join(screenshots, "settings-journal.png") });
  await page.click(byTest("journal-enabled"));
  assert.equal(await page.locator(byTest("output-path-field")).count(), 0);
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  const saved = await stored();
  assert.equal(saved.writeJournal, false);
  assert.equal(saved.outputPath, "/tmp/korrin-journal");
  await page.click(byTest("journal-enabled"));
  assert.equal(await page.inputValue(byTest("output-path-field")), "/tmp/korrin-journal");
});

test("a stored key is removed only with Speichern; the note under the field says where keys are kept", async () => {
  const storage = (await serve.invoke("settings.keyStorage")).result;
  await openPanel();
  const note = storage.persistent
    ? texts.keysInKeyring
    : `${storage.warning} ${fill(texts.keysInEnvironment, { variable: "ANTHROPIC_API_KEY" })}`;
  assert.equal(await page.textContent(byTest("key-storage")), note);
  await page.click(byTest("remove-key"));
  assert.equal(await placeholder("api-key"), texts.keyPlaceholders.Claude);
  assert.equal(await page.isEnabled(byTest("test-button")), false);
  await page.click(byTest("settings-cancel"));
  assert.equal((await stored()).providerConfigs.Claude.keySet, true);

  await openPanel();
  await page.click(byTest("remove-key"));
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.equal((await stored()).providerConfigs.Claude.keySet, false);
  assert.equal(await page.locator(byTest("remove-key")).count(), 0);
  // Ollama needs no key: its test runs at the working copy's host and port.
  await page.click(byTest("provider-Ollama"));
  await page.fill(byTest("ollama-host"), "127.0.0.1");
  await page.fill(byTest("ollama-port"), new URL(fake.url).port);
  await page.click(byTest("test-button"));
  await page.waitForSelector(byTest("test-result"));
  assert.equal(await page.textContent(byTest("test-result")), `${texts.okPrefix}Verbindung OK · Antwort: "OK"`);
  assert.equal((await fake.requests())[0].target, "/api/chat");
});

test("a key typed for a service the record has no entry for creates the entry, and is stored and tested", async () => {
  await update({ providerConfigs: { Claude: { model: "claude-haiku-4-5-20251001", baseUrl: fake.url } } });
  await openPanel();
  await page.click(byTest("provider-Gemini"));
  await page.fill(byTest("api-key"), typedKey);
  assert.equal(await page.isEnabled(byTest("test-button")), true);
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  const after = await stored();
  assert.equal(after.providerConfigs.Gemini.keySet, true, JSON.stringify(after.providerConfigs));
  assert.equal(after.providerConfigs.Claude.model, "claude-haiku-4-5-20251001");
  assert.equal(await placeholder("api-key"), texts.keyStoredPlaceholder);
  // Blanks alone are no key: the test button waits for one.
  await page.click(byTest("provider-OpenAI"));
  await page.fill(byTest("api-key"), "   ");
  assert.equal(await page.isEnabled(byTest("test-button")), false);
});

test("the role table stores each role's service and model with the budget and the comparison; reopened, the panel shows them", async () => {
  const catalog = (await serve.invoke("settings.modelCatalog")).result;
  await openPanel();
  await openTab("models");
  const labels = await page.locator(".settings-roles__label").allTextContents();
  assert.deepEqual(labels, Object.values(texts.roleLabels));
  // Every role starts as the active service; the chips are that service's models.
  for (const role of ["constructor", "devil", "teacher", "extraction"]) {
    assert.equal(await page.inputValue(byTest(`role-service-${role}`)), "");
    assert.equal(await page.locator(`${byTest(`role-service-${role}`)} option`).first().textContent(), texts.sameAsActive);
  }
  assert.equal(await placeholder("role-model-extraction"), "claude-haiku-4-5-20251001");
  const openAiModels = catalog.find((entry) => entry.provider === "OpenAI").models.map((model) => model.id);
  await page.selectOption(byTest("role-service-devil"), "OpenAI");
  assert.deepEqual(await page.locator(byTest("role-chip-devil")).allTextContents(), openAiModels);
  assert.equal(await placeholder("role-model-devil"), "gpt-4.1-mini");
  await page.locator(byTest("role-chip-devil")).filter({ hasText: /^gpt-4\.1$/ }).click();
  await page.selectOption(byTest("role-service-teacher"), "Gemini");
  await page.fill(byTest("role-model-teacher"), "gemini-2.5-pro");
  await page.fill(byTest("token-budget"), "250000");
  await page.click(byTest("compare-single-answer"));
  await page.locator(byTest("role-models")).evaluate((table) => table.scrollIntoView({ block: "start" }));
  await page.screenshot({ path: join(screenshots, "settings-role-models.png") });
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  const saved = await stored();
  assert.deepEqual(saved.roleModels, { devil: { service: "OpenAI", model: "gpt-4.1" }, teacher: { service: "Gemini", model: "gemini-2.5-pro" } });
  assert.equal(saved.sessionTokenBudget, 250000);
  assert.equal(saved.compareWithSingleAnswer, true);
  // Prices nobody touched are not stored: the list prices stay the catalog's.
  assert.equal(saved.modelPrices, undefined);

  await page.click(byTest("settings-close"));
  await openPanel();
  await openTab("models");
  assert.equal(await page.inputValue(byTest("role-service-devil")), "OpenAI");
  assert.equal(await page.inputValue(byTest("role-model-devil")), "gpt-4.1");
  assert.equal(await page.textContent(`${byTest("role-devil")} .settings-chip--selected`), "gpt-4.1");
  assert.equal(await page.inputValue(byTest("role-service-teacher")), "Gemini");
  assert.equal(await page.inputValue(byTest("role-model-teacher")), "gemini-2.5-pro");
  assert.equal(await page.inputValue(byTest("role-service-constructor")), "");
  assert.equal(await page.inputValue(byTest("token-budget")), "250000");
  assert.equal(await page.isChecked(byTest("compare-single-answer")), true);
  // The role models have rows in the price table; a model without a list price has empty fields.
  await page.fill(byTest("role-model-constructor"), "mein-modell");
  const own = page.locator(`${byTest("price-row")}[data-model="mein-modell"]`);
  assert.equal(await own.locator(byTest("price-input")).inputValue(), "");

  // Back to the active service everywhere, no budget, no comparison: the settings go again.
  await page.fill(byTest("role-model-constructor"), "");
  await page.selectOption(byTest("role-service-devil"), "");
  await page.fill(byTest("role-model-devil"), "");
  await page.selectOption(byTest("role-service-teacher"), "");
  await page.fill(byTest("role-model-teacher"), "");
  await page.fill(byTest("token-budget"), "");
  await page.click(byTest("compare-single-answer"));
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  const cleared = await stored();
  for (const field of ["roleModels", "sessionTokenBudget", "compareWithSingleAnswer", "modelPrices"]) assert.equal(cleared[field], undefined, field);
});

test("a price typed as text is refused beside its field and nothing is stored; a number with a comma is stored", async () => {
  const catalog = (await serve.invoke("settings.modelCatalog")).result;
  await openPanel();
  await openTab("models");
  const models = catalog.flatMap((entry) => entry.models.map((model) => model.id));
  assert.deepEqual(await page.locator(byTest("price-row")).evaluateAll((rows) => rows.map((row) => row.dataset.model)), models);
  assert.equal(await page.textContent(byTest("prices-as-of")), `${fill(texts.pricesAsOf, { date: catalog[0].pricesAsOf })} · ${texts.pricesExplanation}`);
  const row = page.locator(`${byTest("price-row")}[data-model="gpt-4.1"]`);
  assert.equal(await row.locator(byTest("price-input")).inputValue(), "2");
  assert.equal(await row.locator(byTest("price-output")).inputValue(), "8");

  await row.locator(byTest("price-input")).fill("zwei");
  assert.equal(await row.locator(byTest("price-problem")).textContent(), fill(texts.priceNotANumber, { text: "zwei" }));
  assert.equal(await row.locator(byTest("price-input")).getAttribute("aria-invalid"), "true");
  await page.fill(byTest("token-budget"), "1000");
  await row.evaluate((element) => element.scrollIntoView({ block: "center" }));
  await page.screenshot({ path: join(screenshots, "settings-prices.png") });
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-failure"));
  assert.match(await page.textContent(byTest("settings-failure")), /"modelPrices\.gpt-4\.1\.input" muss eine Zahl ab 0 sein/);
  const refused = await stored();
  assert.equal(refused.modelPrices, undefined);
  assert.equal(refused.sessionTokenBudget, undefined);

  // A budget that is no whole number is refused beside its field too.
  await page.fill(byTest("token-budget"), "1,5");
  assert.equal(await page.textContent(byTest("budget-problem")), texts.budgetInvalid);
  await page.fill(byTest("token-budget"), "");

  await row.locator(byTest("price-input")).fill("1,5");
  assert.equal(await row.locator(byTest("price-problem")).count(), 0);
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.deepEqual((await stored()).modelPrices, { "gpt-4.1": { input: 1.5, output: 8 } });

  // The list price typed again: no price of its own any more.
  await row.locator(byTest("price-input")).fill("2");
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.equal((await stored()).modelPrices, undefined);
});

// What "Speichern" sends, as the page sent it.
function patchesSent() {
  const sent = [];
  page.on("request", (request) => {
    if (!request.url().includes("/api/invoke")) return;
    const body = JSON.parse(request.postData() ?? "{}");
    if (body.command === "settings.patch") sent.push(body.args.changes);
  });
  return sent;
}

test("Speichern stores only what was changed in the panel: a value another process set meanwhile stays, and the panel then shows the stored record", async () => {
  const sent = patchesSent();
  await openPanel();
  // While the panel is open, `korrin config set` changes the same data folder.
  for (const [setting, value] of [["providerConfigs.OpenAI.maxTokens", "2222"], ["scoreThreshold", "77"]]) {
    const other = await serve.run(["config", "set", setting, value]);
    assert.equal(other.code, 0, other.stderr);
  }
  await page.fill(byTest("model"), "claude-sonnet-4-6");
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.deepEqual(sent, [[{ path: ["providerConfigs", "Claude", "model"], value: "claude-sonnet-4-6" }]]);
  const after = await stored();
  assert.equal(after.providerConfigs.OpenAI.maxTokens, 2222);
  assert.equal(after.providerConfigs.OpenAI.baseUrl, fake.url);
  assert.equal(after.providerConfigs.Claude.model, "claude-sonnet-4-6");
  assert.equal(after.providerConfigs.Claude.keySet, true, "the stored key stays");
  assert.equal(after.scoreThreshold, 77);
  // The panel now shows the record as stored, the other process's change included.
  await openTab("behavior");
  assert.equal(await page.inputValue(byTest("field-scoreThreshold")), "77");
  // A second save sends nothing of it back.
  await page.fill(byTest("field-devilMinRounds"), "3");
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.deepEqual(sent[1], [{ path: ["devilMinRounds"], value: 3 }]);
  assert.equal((await stored()).providerConfigs.OpenAI.maxTokens, 2222);
});

test("an emptied Ollama host or port goes back to the default; a port outside 1–65535 is refused in German", async () => {
  await update({ ollamaConfig: { host: "gpu-box", port: 11500 } });
  await openPanel();
  await page.click(byTest("provider-Ollama"));
  assert.equal(await page.inputValue(byTest("ollama-host")), "gpu-box");
  await page.fill(byTest("ollama-host"), "");
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.deepEqual((await stored()).ollamaConfig, { port: 11500 });
  assert.equal(await placeholder("ollama-host"), "localhost");

  for (const port of ["0", "70000"]) {
    await page.fill(byTest("ollama-port"), port);
    await button(texts.saveButton).click();
    await page.waitForSelector(byTest("settings-failure"));
    assert.equal(
      await page.textContent(byTest("settings-failure")),
      `settings.patch: "ollamaConfig.port" muss eine ganze Zahl von 1 bis 65535 sein (der Port des Ollama-Servers), nicht ${port}.`,
    );
    assert.deepEqual((await stored()).ollamaConfig, { port: 11500 });
  }
  await page.fill(byTest("ollama-port"), "");
  await button(texts.saveButton).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.deepEqual((await stored()).ollamaConfig, {});
});
