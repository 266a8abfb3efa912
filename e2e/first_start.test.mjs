// A new user's first start in Chromium against a fresh `korrin serve` and the fake model server
// standing in for an OpenAI-compatible server: nothing is set up, and the window alone leads to a
// working setup — the first screen's line, its link to the Provider tab, the service, its address
// as the server documents it (ending in /v1), the key, a model from the server's own list, the
// connection test, "Speichern" — and then a session runs to its end on that service.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { oneRoundScript, prompts } from "./fake_model_server.mjs";
import { fill, pageModules, startKorrin, stopKorrin } from "./korrin_serve.mjs";

let serve;
let fake;
let browser;
let texts;

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  texts = await pageModules(['export * as shell from "./shell/texts";', 'export * as settings from "./settings/texts";'].join("\n"));
});

after(() => stopKorrin({ serve, fake, browser }));

test("with nothing set up, the window alone leads to a session that ends on another service than Claude", async () => {
  await fake.script(oneRoundScript([{ match: { path: "/v1/models" }, reply: { models: ["lokal-klein", "lokal-gross", "lokal-mittel"] } }, { match: { user: "Reply with exactly: OK" }, reply: { texts: ["OK"] } }]));
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(20000);
  const byTest = (id) => page.locator(`[data-testid=${id}]`);
  try {
    await page.goto(serve.address);
    const line = fill(texts.shell.missingKeyTemplate, { service: "Claude", link: texts.shell.openSettingsLink });
    await page.waitForFunction((expected) => document.querySelector("[data-testid=missing-key]")?.textContent === expected, line);

    await byTest("missing-key-link").click();
    await byTest("tab-provider").waitFor();
    await byTest("provider-OpenAI").click();
    await byTest("base-url").fill(`${fake.url}/v1`);
    await byTest("api-key").fill("sk-erster-start");
    await byTest("load-models").click();
    await byTest("server-models").waitFor();
    assert.deepEqual(await page.locator("[data-testid=server-model]").allTextContents(), ["lokal-gross", "lokal-klein", "lokal-mittel"]);
    await page.getByRole("button", { name: "lokal-mittel", exact: true }).click();
    assert.equal(await byTest("model").inputValue(), "lokal-mittel");
    await byTest("test-button").click();
    await page.waitForFunction(() => document.querySelector("[data-testid=test-result]")?.textContent.includes("Verbindung OK"));
    await byTest("settings-save").click();
    await byTest("settings-saved").waitFor();
    await page.keyboard.press("Escape");
    await byTest("settings-panel").waitFor({ state: "detached" });
    // The service can be used now: the line is gone, the status texts stay.
    await byTest("missing-key").waitFor({ state: "detached" });
    assert.equal(await byTest("status-ready").textContent(), texts.shell.ready);

    const setupRequests = (await fake.requests()).length;
    await byTest("problem-field").fill("Wie plane ich einen Umzug?");
    await page.keyboard.press("Control+Enter");
    await byTest("session-score").waitFor();
    const { session } = (await serve.invoke("session.snapshot")).result;
    assert.equal(session.status, "done");
    assert.equal(session.extractionFallbacks ?? 0, 0);
    // Every request went to the address as typed, named the model chosen from the list, and none
    // asked this server for a Claude model.
    const requests = (await fake.requests()).slice(setupRequests);
    assert.ok(requests.some((request) => request.body.includes(prompts.extraction)));
    for (const request of requests) {
      assert.equal(request.target, "/v1/chat/completions");
      assert.equal(JSON.parse(request.body).model, "lokal-mittel");
      assert.equal(request.headers.authorization, "Bearer sk-erster-start");
    }
  } finally {
    await page.close();
  }
});
