// The page in Chromium against `korrin serve`: start-up, a command's round trip, an event, the
// error screens with texts shown as text, and a foreign page kept from the bridge.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, beforeEach, afterEach, test } from "node:test";
import { launchChromium, pageTexts, shellTexts, startServe } from "./korrin_serve.mjs";

let serve;
let browser;
let texts;
let page;
let dialogs;

const hostile = "<img src=x onerror=alert(1)> <b>fett</b>";

before(async () => {
  texts = await pageTexts();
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
  page = await browser.newPage();
  dialogs = [];
  page.on("dialog", async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
});

afterEach(async () => {
  await page.close();
});

async function errorScreen() {
  await page.waitForSelector(".error-screen");
  return {
    title: await page.textContent(".error-screen__title"),
    message: await page.textContent(".error-screen__message"),
    details: await page.textContent(".error-screen__details"),
    markup: await page.evaluate(() => document.querySelectorAll(".error-screen b, .error-screen img").length),
  };
}

test("the page starts, shows what app.info and settings.get answer, and drops the token from its address", async () => {
  await page.goto(serve.address);
  assert.equal(await page.title(), texts.pageTitle);
  assert.equal(await page.getAttribute("html", "lang"), "de");
  await page.waitForSelector("[data-testid=main-window]");
  await page.waitForSelector("[data-testid=provider-badge]:text-is('Claude')");
  const info = await page.evaluate(async () => (await import("/main.js")).invoke("app.info"));
  assert.equal(info.name, "Korrin");
  assert.equal(info.frontEnd, "serve");
  assert.equal(new URL(page.url()).searchParams.get("token"), null);
  // A reload still works: the tab kept its token.
  await page.reload();
  await page.waitForSelector("[data-testid=provider-badge]:text-is('Claude')");
});

test("a command round-trips from the page and its event reaches every page", async () => {
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=main-window]");
  // From the page itself, through the page's own bridge module.
  const answer = await page.evaluate(async () => {
    const bridge = await import("/main.js");
    const record = await bridge.invoke("settings.update", { changes: { activeProvider: "Gemini" } });
    return record.activeProvider;
  });
  assert.equal(answer, "Gemini");
  await page.waitForSelector("[data-testid=provider-badge]:text-is('Gemini')");
  // From another client: the change arrives as "settings:changed" over the event stream.
  const response = await serve.invoke("settings.update", { changes: { activeProvider: "OpenAI" } });
  assert.equal(response.ok, true);
  await page.waitForSelector("[data-testid=provider-badge]:text-is('OpenAI')");
  // A failure reaches the caller as an Error with the core's text.
  const failure = await page.evaluate(async () => {
    const bridge = await import("/main.js");
    try {
      await bridge.invoke("settings.update", { changes: { scoreThreshold: "hoch" } });
      return null;
    } catch (error) {
      return `${error.name}: ${error.message}`;
    }
  });
  assert.equal(failure, 'Error: settings.update: "scoreThreshold" muss eine ganze Zahl sein');
});

test("an unhandled rejection shows its error screen with the message as text", async () => {
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=main-window]");
  await page.evaluate((message) => {
    Promise.reject(new Error(message));
  }, hostile);
  const screen = await errorScreen();
  assert.equal(screen.title, texts.unhandledRejectionTitle);
  assert.equal(screen.message, hostile);
  assert.equal(screen.markup, 0);
  assert.deepEqual(dialogs, []);
});

test("a failed request that no view handles shows the request's error text", async () => {
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=main-window]");
  await page.evaluate(async () => {
    const bridge = await import("/main.js");
    bridge.invoke("nope.command");
  });
  const screen = await errorScreen();
  assert.equal(screen.title, texts.unhandledRejectionTitle);
  assert.equal(screen.message, 'unbekannter Befehl "nope.command"');
});

test("an uncaught error shows the file and line with its stack", async () => {
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=main-window]");
  await page.evaluate((message) => {
    setTimeout(() => {
      throw new Error(message);
    });
  }, hostile);
  const screen = await errorScreen();
  assert.equal(screen.title, `${texts.errorTitlePrefix}Uncaught Error`);
  assert.match(screen.message, /<img src=x onerror=alert\(1\)> <b>fett<\/b>/);
  assert.match(screen.details, /:\d+\n\nError: <img/);
  assert.equal(screen.markup, 0);
  assert.deepEqual(dialogs, []);
});

test("a window that fails while drawing shows the render error in its place", async () => {
  await page.route("**/chunks/main_window-*.js", (route) =>
    route.fulfill({
      contentType: "text/javascript",
      body: `export function MainWindow() { throw new Error(${JSON.stringify(hostile)}); }`,
    }),
  );
  await page.goto(serve.address);
  const screen = await errorScreen();
  assert.equal(screen.title, texts.renderErrorTitle);
  assert.equal(screen.message, hostile);
  assert.match(screen.details, /MainWindow/);
  assert.equal(screen.markup, 0);
  assert.deepEqual(dialogs, []);
});

test("an application module that cannot load shows the import error", async () => {
  await page.route("**/chunks/main_window-*.js", (route) => route.abort());
  await page.goto(serve.address);
  const screen = await errorScreen();
  assert.equal(screen.title, texts.importErrorTitle);
  assert.ok(screen.message.length > 0);
});

test("a page of another origin cannot use the bridge, even knowing the token", async () => {
  const foreign = createServer((request, response) => {
    response.setHeader("Content-Type", "text/html");
    response.end("<!doctype html><title>fremd</title>");
  });
  await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
  try {
    await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
    const outcome = await page.evaluate(
      async ({ origin, token }) => {
        try {
          const response = await fetch(`${origin}/api/invoke`, {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Korrin-Token": token },
            body: JSON.stringify({ command: "settings.update", args: { changes: { activeProvider: "Ollama" } } }),
          });
          return `answered ${response.status}`;
        } catch (error) {
          return `failed: ${error.name}`;
        }
      },
      { origin: serve.origin, token: serve.token },
    );
    assert.equal(outcome, "failed: TypeError");
    const settings = await serve.invoke("settings.get");
    assert.notEqual(settings.result.activeProvider, "Ollama");
    assert.match(await serve.log(), /refused (OPTIONS|POST) \/api\/invoke: foreign Origin/);
  } finally {
    foreign.close();
  }
});

test("a browser tab has no window buttons, the Linux start hint, and the problem field has the focus", async () => {
  const shell = await shellTexts();
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-field]");
  assert.equal(await page.locator(".window-button").count(), 0);
  assert.equal(await page.textContent(".problem-input__hint"), shell.startHintOther);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "problem-field");
});

test("a stopped server shows the connection banner instead of an error screen", async () => {
  const shell = await shellTexts();
  const own = await startServe();
  let running = true;
  try {
    await page.goto(own.address);
    await page.waitForSelector("[data-testid=main-window]");
    await own.stop();
    running = false;
    // The event stream notices by itself; a click that needs the core must not break the page.
    await page.waitForSelector("[data-testid=connection-banner]");
    await page.click("[aria-label='Einstellungen']");
    await page.evaluate(async () => {
      const bridge = await import("/main.js");
      bridge.invoke("settings.get");
    });
    assert.equal(await page.textContent(".connection-banner__title"), shell.connectionLost);
    assert.equal(await page.textContent(".connection-banner__hint"), shell.connectionLostHint);
    assert.equal(await page.locator(".error-screen").count(), 0);
    assert.equal(await page.locator("[data-testid=main-window]").count(), 1);
  } finally {
    if (running) await own.stop();
  }
});
