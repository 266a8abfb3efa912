// "Analyse starten" in Chromium against `korrin serve`: from a submit until the session's first
// update no second start is sent, and a refused start gives the button back with the text kept.
// The page's session.start requests are held or answered by the test, so every state is waited
// for, never timed.
import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { launchChromium, shellTexts, startServe } from "./korrin_serve.mjs";

let serve;
let browser;
let texts;
let page;

before(async () => {
  texts = await shellTexts();
  serve = await startServe();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  if (serve) {
    const { code } = await serve.stop();
    assert.equal(code, 0, "korrin serve ends cleanly on SIGTERM");
  }
});

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
});

afterEach(async () => {
  await serve.invoke("session.reset");
  await page.close();
});

const startButton = "[data-testid=start-button]";
const field = "[data-testid=problem-field]";

// Routes the page's session.start requests through `handle(route)`; gives the list of them.
async function interceptStarts(handle) {
  const starts = [];
  await page.route("**/api/invoke", async (route) => {
    const request = JSON.parse(route.request().postData() ?? "{}");
    if (request.command !== "session.start") return route.continue();
    starts.push(request);
    return handle(route, request);
  });
  return starts;
}

async function until(condition) {
  while (!condition()) await new Promise((resolve) => setTimeout(resolve, 20));
}

test("from the submit until the session arrives the button is disabled and a second submit sends nothing", async () => {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const starts = await interceptStarts(async (route) => {
    await released;
    await route.continue();
  });
  await page.fill(field, "Wie verhindere ich doppelte Läufe?");
  // Two clicks within one frame: the second comes before the disabled button is drawn.
  await page.evaluate((selector) => {
    const button = document.querySelector(selector);
    button.click();
    button.click();
  }, startButton);
  await until(() => starts.length > 0);
  await page.waitForFunction((selector) => document.querySelector(selector).disabled, startButton);
  // Neither the shortcut nor the button starts again while the first start is under way; the
  // text stays editable.
  await page.press(field, "Control+Enter");
  await page.evaluate((selector) => document.querySelector(selector).click(), startButton);
  assert.equal(await page.isEditable(field), true);
  assert.equal(starts.length, 1);

  release();
  // The session's first update replaces the input (without a key it ends at once in an error).
  await page.waitForSelector("[data-testid=session-header]");
  assert.equal(starts.length, 1);
  assert.equal(starts[0].args.problem, "Wie verhindere ich doppelte Läufe?");

  // After a reset the new input starts enabled.
  await page.getByRole("button", { name: texts.restartButton, exact: true }).click();
  await page.waitForSelector("[data-testid=problem-input]");
  await page.fill(field, "Noch einmal");
  assert.equal(await page.isDisabled(startButton), false);
});

test("a refused start gives the button back and keeps the typed problem", async () => {
  let refuse;
  const refused = new Promise((resolve) => (refuse = resolve));
  const starts = await interceptStarts(async (route, request) => {
    if (starts.length > 1) return route.continue();
    await refused;
    return route.fulfill({
      status: 200,
      contentType: "application/json; charset=utf-8",
      body: JSON.stringify({ id: request.id, ok: false, error: { name: "Error", message: "session.start: abgelehnt" } }),
    });
  });
  await page.fill(field, "Erst abgelehnt, dann gestartet");
  await page.click(startButton);
  await until(() => starts.length > 0);
  await page.waitForFunction((selector) => document.querySelector(selector).disabled, startButton);

  refuse();
  await page.waitForSelector("[data-testid=start-failure]");
  assert.equal(await page.textContent("[data-testid=start-failure]"), "session.start: abgelehnt");
  assert.equal(await page.inputValue(field), "Erst abgelehnt, dann gestartet");
  assert.equal(await page.isDisabled(startButton), false);

  // The second try goes through.
  await page.click(startButton);
  await page.waitForSelector("[data-testid=session-header]");
  assert.equal(starts.length, 2);
});
