// "Modelle laden" in the settings panel's provider tab, in Chromium against `korrin serve` and the
// fake model server: the list a server gives (1,200 models: a filter, the first few hundred shown),
// a model chosen by pointer and by keyboard, Escape that closes only the list, failures in German
// that leave the model field as it was, and the notes under "Basis-URL".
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
let responses;

const typedKey = "sk-openai-e2e-typed-key-list-0815";
const byTest = (id) => `[data-testid=${id}]`;

async function update(changes) {
  const response = await serve.invoke("settings.update", { changes });
  assert.equal(response.ok, true, JSON.stringify(response));
}

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  texts = await pageModules('export * from "./settings/texts";');
  shell = await shellTexts();
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  // OpenAI at a local server's address as its documentation gives it, without a stored key.
  await update({
    activeProvider: "OpenAI",
    providerConfigs: { OpenAI: { apiKey: "", model: "gpt-4.1-mini", maxTokens: 4096, temperature: 0.7, baseUrl: `${fake.url}/v1` } },
  });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  responses = [];
  page.on("response", async (response) => {
    if (response.url().includes("/api/invoke")) responses.push(await response.text().catch(() => ""));
  });
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
  await page.getByRole("button", { name: shell.settingsTooltip, exact: true }).click();
  await page.waitForSelector(byTest("tab-provider"));
});

afterEach(async () => {
  await page.close();
  for (const text of responses) assert.equal(text.includes(typedKey), false, text);
});

// The focused model row's id, else the focused element's test id.
const focused = () => page.evaluate(() => document.activeElement?.dataset.model ?? document.activeElement?.getAttribute("data-testid"));

test("the server's models: filtered, chosen by pointer and by keyboard; Escape closes only the list", async () => {
  await fake.script({ replies: [{ match: { path: "/v1/models" }, reply: { models: { count: 1200, prefix: "lokal-modell-" } } }] });
  await page.fill(byTest("api-key"), typedKey);
  await page.getByRole("button", { name: texts.loadModelsButton, exact: true }).click();
  await page.waitForSelector(byTest("server-models"));
  // The core asked the list at the address as typed, with the key typed here.
  const [request] = await fake.requests();
  assert.equal(request.target, "/v1/models");
  assert.equal(request.headers.authorization, `Bearer ${typedKey}`);
  // The focus is in the filter; the first few hundred are drawn, and the note says so.
  assert.equal(await focused(), "models-filter");
  assert.equal(await page.locator(byTest("server-model")).count(), 300);
  assert.equal(
    await page.textContent(byTest("models-count")),
    `${fill(texts.modelCount, { count: "1200" })} ${fill(texts.modelsCut, { shown: "300" })}`,
  );
  await page.keyboard.type("-0115");
  assert.equal(await page.textContent(byTest("models-count")), fill(texts.modelMatches, { matches: "10", count: "1200" }));
  await page.screenshot({ path: join(screenshots, "settings-model-list.png") });
  await page.getByRole("button", { name: "lokal-modell-01153", exact: true }).click();
  assert.equal(await page.inputValue(byTest("model")), "lokal-modell-01153");
  assert.equal(await page.locator(byTest("server-models")).count(), 0);

  // By keyboard: down from the filter into the list, Enter chooses.
  await page.getByRole("button", { name: texts.loadModelsButton, exact: true }).click();
  await page.waitForSelector(byTest("server-models"));
  await page.keyboard.type("lokal-modell-0000");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "lokal-modell-00002");
  await page.keyboard.press("Enter");
  assert.equal(await page.inputValue(byTest("model")), "lokal-modell-00002");

  // Escape closes the list and gives the focus back to the button; the panel stays.
  await page.getByRole("button", { name: texts.loadModelsButton, exact: true }).click();
  await page.waitForSelector(byTest("server-models"));
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(byTest("server-models")).count(), 0);
  assert.equal(await page.locator(byTest("settings-panel")).count(), 1);
  assert.equal(await focused(), "load-models");
  assert.equal(await page.inputValue(byTest("model")), "lokal-modell-00002");

  // Saved, the chosen model is the service's.
  await page.getByRole("button", { name: texts.saveButton, exact: true }).click();
  await page.waitForSelector(byTest("settings-saved"));
  assert.equal((await serve.invoke("settings.get")).result.providerConfigs.OpenAI.model, "lokal-modell-00002");
});

test("a failure says why in German under the button and leaves the model field as it was", async () => {
  const cases = [
    { reply: { status: 401, body: '{"error":"invalid key"}' }, text: "Der API-Key für OpenAI wurde abgelehnt (HTTP 401). Bitte den Key prüfen." },
    {
      reply: { body: "<!doctype html><html><body>Open WebUI</body></html>", contentType: "text/html" },
      text: `Unter ${fake.url}/v1/models kam keine Modellliste (die Antwort ist kein JSON). Stimmt die Basis-URL bzw. die Adresse des Servers?`,
    },
    { reply: { models: [] }, text: "OpenAI meldet keine Modelle." },
  ];
  await page.fill(byTest("api-key"), typedKey);
  for (const { reply, text } of cases) {
    await fake.script({ replies: [{ match: { path: "/v1/models" }, reply }] });
    await page.getByRole("button", { name: texts.loadModelsButton, exact: true }).click();
    await page.waitForSelector(byTest("models-error"));
    assert.equal(await page.textContent(byTest("models-error")), texts.errorPrefix + text);
    assert.equal(await page.inputValue(byTest("model")), "gpt-4.1-mini");
  }
  // Without a key the core says so before it asks anything.
  await page.fill(byTest("api-key"), "");
  await fake.script({ default: { texts: ["OK"] } });
  await page.getByRole("button", { name: texts.loadModelsButton, exact: true }).click();
  await page.waitForFunction(() => document.querySelector("[data-testid=models-error]")?.textContent?.includes("Kein API-Key"));
  assert.equal((await fake.requests()).length, 0);
});

test("the Basis-URL field notes an address the core refuses and a key that would travel in the clear", async () => {
  const note = byTest("base-url-note");
  await page.fill(byTest("base-url"), "ftp://192.0.2.7/v1");
  await page.waitForSelector(note);
  assert.equal(
    await page.textContent(note),
    "\"providerConfigs.OpenAI.baseUrl\": „ftp://192.0.2.7/v1“ ist keine gültige Basis-URL – sie muss mit http:// oder https:// beginnen.",
  );
  // Saving is refused with the same words, and nothing is stored.
  await page.getByRole("button", { name: texts.saveButton, exact: true }).click();
  await page.waitForSelector(byTest("settings-failure"));
  assert.match(await page.textContent(byTest("settings-failure")), /ist keine gültige Basis-URL/);
  assert.equal((await serve.invoke("settings.get")).result.providerConfigs.OpenAI.baseUrl, `${fake.url}/v1`);

  // Plain http:// to another machine: a warning only once a key would go there.
  await page.fill(byTest("base-url"), "http://192.0.2.7:8080/v1");
  await page.waitForFunction(() => !document.querySelector("[data-testid=base-url-note]"));
  await page.fill(byTest("api-key"), typedKey);
  await page.waitForSelector(note);
  assert.match(await page.textContent(note), /^Achtung: Der API-Key für OpenAI geht hier unverschlüsselt \(http:\/\/\) an „192\.0\.2\.7“/);
  await page.fill(byTest("base-url"), "https://192.0.2.7/v1");
  await page.waitForFunction(() => !document.querySelector("[data-testid=base-url-note]"));
});
