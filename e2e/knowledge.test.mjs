// The knowledge base browser in Chromium against `korrin serve`: the empty knowledge base, the
// statistics and their colours, the search rule, one session's claims, damaged and hostile
// stored data, and a session stored by a real `korrin ask` (against the fake model server) while
// the panel is open. The knowledge files are written in their stored format, as another process
// would write them; every wait is on a state of the page.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, readFile, rename, rm, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { fileURLToPath } from "node:url";
import { fill, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));

const green = "rgb(48, 209, 88)";
const orange = "rgb(255, 159, 10)";
const red = "rgb(255, 69, 58)";
// 14 March 2025 at noon UTC: "14.3.2025" in every time zone of the machines we run on.
const storedAt = Date.UTC(2025, 2, 14, 12);

let serve;
let fake;
let browser;
let page;
let shell;
let texts;
let home;
let knowledgeFolder;

// The browser's own texts, as the page holds them.
async function knowledgeTexts() {
  const source = await readFile(join(here, "../ui/knowledge/texts.ts"), "utf8");
  return Object.fromEntries([...source.matchAll(/export const (\w+) = (".*");/g)].map((m) => [m[1], JSON.parse(m[2])]));
}

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  [shell, texts] = await Promise.all([shellTexts(), knowledgeTexts()]);
  home = serve.home;
  knowledgeFolder = join(home, "data", "app.korrin.desktop", "knowledge");
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(15000);
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
});

afterEach(async () => {
  await page.close();
});

// Replaces what the knowledge base holds, as a save of another process does: claim files first,
// then the index, each renamed into place. A session's `claims` are [agent, text] pairs; a
// `damaged` session's claim file is no JSON. Claim files of earlier tests go, or the next
// `korrin ask` would adopt them as sessions whose index entry was lost.
async function storeKnowledge(sessions) {
  await rm(join(knowledgeFolder, "sessions"), { recursive: true, force: true });
  await mkdir(join(knowledgeFolder, "sessions"), { recursive: true });
  const place = async (path, text) => {
    await writeFile(`${path}.test-tmp`, text);
    await rename(`${path}.test-tmp`, path);
  };
  for (const session of sessions) {
    const claims = session.claims.map(([agent, text], index) => ({
      id: `${session.id}-c${index}`,
      text,
      agent,
      sessionId: session.id,
      sessionProblem: session.problem,
      embedding: [0.6, 0.8],
      timestamp: storedAt + index,
      teacherScore: session.finalScore,
      validated: session.finalScore >= 75,
    }));
    await place(join(knowledgeFolder, "sessions", `${session.id}.json`), session.damaged ? "{ kaputt" : JSON.stringify(claims, null, 2));
  }
  const index = {
    version: 1,
    sessions: sessions.map((session) => ({
      id: session.id,
      problem: session.problem,
      startedAt: storedAt,
      finalScore: session.finalScore,
      terminationReason: session.terminationReason ?? "score_threshold",
      claimCount: session.claimCount ?? session.claims.length,
      profileA: session.profileA ?? "analytiker",
      profileB: session.profileB ?? "",
    })),
    lastUpdated: storedAt,
  };
  await place(join(knowledgeFolder, "index.json"), JSON.stringify(index, null, 2));
}

const panel = "[data-testid=knowledge-browser]";
const texts$ = (selector) => page.locator(selector).allTextContents();
const colorOf = (locator) => locator.evaluate((element) => getComputedStyle(element).color);

// Opens the browser and waits for its first figures: until then it shows its spinner.
async function openBrowser() {
  await page.getByRole("button", { name: shell.knowledgeTooltip, exact: true }).click();
  await page.waitForSelector(panel);
  await page.waitForSelector(`${panel} [data-testid=knowledge-loading]`, { state: "detached" });
}

// The problems of the rows under "Alle Sessions", once they are the expected ones.
async function waitForListed(problems) {
  await page.waitForFunction(
    (expected) =>
      JSON.stringify([...document.querySelectorAll("[data-testid=knowledge-all] .knowledge__problem")].map((e) => e.textContent)) ===
      JSON.stringify(expected),
    problems,
  );
}

async function size() {
  const box = await page.locator(panel).boundingBox();
  return { width: Math.round(box.width), height: Math.round(box.height) };
}

async function dragGrip(dx, dy) {
  const grip = await page.locator(`${panel} [data-testid=resize-grip]`).boundingBox();
  const x = grip.x + grip.width / 2;
  const y = grip.y + grip.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2);
  await page.mouse.move(x + dx, y + dy);
  await page.mouse.up();
  return size();
}

test("an empty knowledge base: zeros, 0/100 in red, no top five; the overlay, the grip and the close button", async () => {
  await openBrowser();
  assert.equal(await page.textContent("[data-testid=knowledge-title]"), texts.overviewTitle);
  assert.deepEqual(await texts$("[data-testid=knowledge-stat] .knowledge__card-value"), ["0", "0", "0 (0%)", "0/100"]);
  assert.deepEqual(await texts$("[data-testid=knowledge-stat] .knowledge__card-label"), [
    texts.sessionsLabel,
    texts.claimsLabel,
    texts.validatedLabel,
    texts.averageLabel,
  ]);
  assert.equal(await colorOf(page.locator("[data-testid=knowledge-stat] .knowledge__card-value").nth(3)), red);
  assert.equal(await page.locator("[data-testid=knowledge-top]").count(), 0);
  assert.equal(await page.textContent("[data-testid=knowledge-all] h3"), fill(texts.allHeading, { totalSessions: 0 }));
  assert.equal(await page.textContent("[data-testid=knowledge-empty]"), texts.noneStored);
  // Blanks only list everything; with nothing stored the list says that nothing was found.
  await page.fill("[data-testid=knowledge-search]", "   ");
  await page.waitForFunction((expected) => document.querySelector("[data-testid=knowledge-empty]")?.textContent === expected, texts.noneFound);

  // The overlay at level 1000, black at 60 %; a click on it closes nothing.
  const overlay = page.locator("[data-testid=knowledge-panel]");
  assert.deepEqual(
    await overlay.evaluate((element) => [getComputedStyle(element).zIndex, getComputedStyle(element).backgroundColor]),
    ["1000", "rgba(0, 0, 0, 0.6)"],
  );
  await page.mouse.click(10, 400);
  assert.equal(await page.locator(panel).count(), 1);

  // 720 × 620, resized from the size at the press, never below 500 × 400.
  assert.deepEqual(await size(), { width: 720, height: 620 });
  assert.deepEqual(await dragGrip(-400, -400), { width: 500, height: 400 });
  assert.deepEqual(await dragGrip(100, 50), { width: 600, height: 450 });

  // "✕" closes; the next opening starts afresh.
  await page.click("[data-testid=knowledge-close]");
  assert.equal(await page.locator("[data-testid=knowledge-panel]").count(), 0);
  await openBrowser();
  assert.deepEqual(await size(), { width: 720, height: 620 });
  assert.equal(await page.inputValue("[data-testid=knowledge-search]"), "");
});

test("statistics, colours and the search: 77 is green on the card and orange in a row; a leading blank counts", async () => {
  await storeKnowledge([
    { id: "s-datenbank", problem: "Datenbank entlasten", finalScore: 77, claims: [["constructor", "Ein Cache hilft."]] },
    { id: "s-test", problem: "Wie teste ich die Datenbank?", finalScore: 77, claims: [["devil", "Tests fehlen."], ["constructor", "Mehr Tests."]] },
  ]);
  await openBrowser();
  await waitForListed(["Wie teste ich die Datenbank?", "Datenbank entlasten"]);
  const values = page.locator("[data-testid=knowledge-stat] .knowledge__card-value");
  assert.deepEqual(await values.allTextContents(), ["2", "3", "3 (100%)", "77/100"]);
  assert.equal(await colorOf(values.nth(3)), green);
  assert.equal(await page.textContent("[data-testid=knowledge-all] h3"), fill(texts.allHeading, { totalSessions: 2 }));

  // The five best, ranked; equal scores keep the newest first.
  assert.equal(await page.textContent("[data-testid=knowledge-top] h3"), texts.topHeading);
  assert.deepEqual(await texts$("[data-testid=knowledge-top] .knowledge__rank"), ["#1", "#2"]);
  const row = page.locator("[data-testid=knowledge-all] [data-testid=knowledge-row]").first();
  assert.deepEqual(await row.locator("span").allTextContents(), ["Wie teste ich die Datenbank?", "14.3.2025", "77/100", "→"]);
  assert.equal(await colorOf(row.locator("[data-testid=knowledge-row-score]")), orange);
  assert.equal(await page.getAttribute("[data-testid=knowledge-search]", "placeholder"), texts.searchPlaceholder);

  await page.fill("[data-testid=knowledge-search]", "datenbank");
  await waitForListed(["Wie teste ich die Datenbank?", "Datenbank entlasten"]);
  // With a leading blank the problem that starts with "Datenbank" is not found.
  await page.fill("[data-testid=knowledge-search]", " datenbank");
  await waitForListed(["Wie teste ich die Datenbank?"]);
  // The heading keeps the total, the top five stay whole.
  assert.equal(await page.textContent("[data-testid=knowledge-all] h3"), fill(texts.allHeading, { totalSessions: 2 }));
  assert.equal(await page.locator("[data-testid=knowledge-top] [data-testid=knowledge-row]").count(), 2);
  await page.fill("[data-testid=knowledge-search]", "nirgends");
  await waitForListed([]);
  assert.equal(await page.textContent("[data-testid=knowledge-all] [data-testid=knowledge-empty]"), texts.noneFound);
});

test("one session's claims by tab, a claim file that cannot be read, and a session that is gone", async () => {
  const claims = [
    ["constructor", "Erstens: die Last messen."],
    ["constructor", "Zweitens: einen Cache davor."],
    ["devil", "Der Cache veraltet."],
    ["constructor", "Drittens: Ablaufzeiten setzen."],
    ["devil", "Wer räumt ihn auf?"],
  ];
  await storeKnowledge([
    { id: "s-damaged", problem: "Beschädigte Claims", finalScore: 40, claimCount: 4, claims: [], damaged: true },
    { id: "s-cache", problem: "Wie entlaste ich die Datenbank?", finalScore: 80, profileB: "stratege", claims },
    { id: "s-later", problem: "Ein späteres Problem", finalScore: 62, terminationReason: "max_iterations", claims: [["devil", "Zu früh."]] },
  ]);
  await openBrowser();
  await waitForListed(["Ein späteres Problem", "Wie entlaste ich die Datenbank?", "Beschädigte Claims"]);
  await page.screenshot({ path: join(screenshots, "knowledge-overview.png") });

  await page.locator("[data-testid=knowledge-all] [data-testid=knowledge-row]", { hasText: "Wie entlaste ich" }).click();
  await page.waitForSelector("[data-testid=knowledge-detail]");
  assert.equal(await page.textContent("[data-testid=knowledge-title]"), texts.detailTitle);
  assert.equal(await page.textContent("[data-testid=knowledge-problem]"), "Wie entlaste ich die Datenbank?");
  assert.deepEqual(await texts$(".knowledge__field"), [
    fill(texts.labelled, { label: texts.scoreLabel, value: "80/100" }),
    fill(texts.labelled, { label: texts.endedLabel, value: shell.terminationLabels.score_threshold }),
    fill(texts.labelled, { label: texts.claimCountLabel, value: 5 }),
    fill(texts.labelled, { label: texts.dateLabel, value: "14.3.2025" }),
    fill(texts.labelled, { label: texts.agentALabel, value: "analytiker" }),
    fill(texts.labelled, { label: texts.agentBLabel, value: "stratege" }),
  ]);
  assert.equal(await colorOf(page.locator(".knowledge__field-value").first()), green);
  assert.deepEqual(await texts$("[data-testid=knowledge-tab]"), ["Alle (5)", "Agent A (3)", "Agent B (2)", "Validiert (5)"]);
  assert.deepEqual(await texts$("[data-testid=knowledge-claim] .knowledge__agent"), ["A", "A", "B", "A", "B"]);
  assert.equal(await page.locator("[data-testid=knowledge-claim].knowledge__claim--validated .knowledge__badge").count(), 5);
  await page.getByRole("tab", { name: "Agent B (2)" }).click();
  assert.deepEqual(await texts$("[data-testid=knowledge-claim] .knowledge__claim-text"), ["Der Cache veraltet.", "Wer räumt ihn auf?"]);
  assert.equal(await page.getAttribute("[data-testid=knowledge-tab][aria-selected=true]", "aria-selected"), "true");
  await page.screenshot({ path: join(screenshots, "knowledge-detail.png") });

  // Back in the overview, another session starts on "Alle"; its claim file could not be read.
  await page.getByRole("button", { name: texts.backButton, exact: true }).click();
  await page.locator("[data-testid=knowledge-all] [data-testid=knowledge-row]", { hasText: "Beschädigte Claims" }).click();
  await page.waitForSelector("[data-testid=knowledge-detail]");
  assert.equal(await page.textContent(".knowledge__field:nth-child(3)"), fill(texts.labelled, { label: texts.claimCountLabel, value: 4 }));
  assert.deepEqual(await texts$("[data-testid=knowledge-tab]"), ["Alle (0)", "Agent A (0)", "Agent B (0)", "Validiert (0)"]);
  for (const tab of ["Alle (0)", "Agent A (0)", "Agent B (0)", "Validiert (0)"]) {
    await page.getByRole("tab", { name: tab }).click();
    assert.equal(await page.textContent("[data-testid=knowledge-empty]"), texts.noClaims);
  }

  // The session leaves the knowledge base while it is shown: the next refresh says so.
  await storeKnowledge([{ id: "s-cache", problem: "Wie entlaste ich die Datenbank?", finalScore: 80, claims }]);
  await page.waitForFunction((expected) => document.querySelector("[data-testid=knowledge-empty]")?.textContent === expected, texts.sessionNotFound);
  assert.equal(await page.locator("[data-testid=knowledge-tab]").count(), 0);
});

test("a problem of 50,000 characters with HTML in it is drawn as text and keeps the layout", async () => {
  const problem = `<img src=x onerror="window.__injected=1"><b>fett</b>`;
  const long = problem + "x".repeat(50000 - problem.length);
  await storeKnowledge([{ id: "s-long", problem: long, finalScore: 90, claims: [["constructor", `<i>${"y".repeat(3000)}</i>`]] }]);
  await openBrowser();
  await page.waitForSelector("[data-testid=knowledge-all] [data-testid=knowledge-row]");
  const fits = () =>
    page.evaluate(() => {
      const body = document.querySelector(".knowledge__body");
      const box = document.querySelector("[data-testid=knowledge-browser]").getBoundingClientRect();
      return { width: box.width, height: box.height, overflows: body.scrollWidth > body.clientWidth };
    });
  assert.equal(await page.textContent("[data-testid=knowledge-all] .knowledge__problem"), long);
  assert.deepEqual(await fits(), { width: 720, height: 620, overflows: false });

  await page.click("[data-testid=knowledge-all] [data-testid=knowledge-row]");
  await page.waitForSelector("[data-testid=knowledge-claim]");
  assert.equal(await page.textContent("[data-testid=knowledge-problem]"), long);
  assert.equal(await page.textContent(".knowledge__claim-text"), `<i>${"y".repeat(3000)}</i>`);
  assert.deepEqual(await fits(), { width: 720, height: 620, overflows: false });
  assert.equal(await page.locator(`${panel} img, ${panel} b, ${panel} i`).count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
});

// Runs `korrin ask` on the data folder of the serve process, against the fake model server.
function ask(problem) {
  const child = spawn(
    process.env.KORRIN_BINARY,
    ["ask", problem, "--cycles", "1", "--rounds", "1", "--no-extend"],
    {
      env: {
        PATH: process.env.PATH,
        HOME: home,
        XDG_DATA_HOME: join(home, "data"),
        XDG_CACHE_HOME: join(home, "cache"),
        XDG_CONFIG_HOME: join(home, "config"),
        KORRIN_MODEL_HUB_URL: "http://127.0.0.1:1",
        ANTHROPIC_API_KEY: "test-key",
      },
      stdio: ["ignore", "ignore", "pipe"],
    },
  );
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`korrin ask did not end within 60 s: ${stderr}`));
    }, 60000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, stderr });
    });
  });
}

test("a session stored by `korrin ask` while the browser is open shows up without reopening", async () => {
  await storeKnowledge([{ id: "s-before", problem: "Schon vorher gespeichert", finalScore: 50, claims: [] }]);
  const update = await serve.invoke("settings.update", {
    changes: { activeProvider: "Claude", providerConfigs: { Claude: { model: "fake-model", baseUrl: fake.url } }, writeJournal: false },
  });
  assert.equal(update.ok, true, JSON.stringify(update));
  await fake.script({
    replies: [
      { match: { system: "Extrahiere alle atomaren Argumente" }, reply: { texts: ['["Ein Cache vor der Datenbank senkt die Last."]'] } },
      { match: { system: "Lehrer-Agent" }, reply: { texts: ['{"score": 88, "approved": true, "feedback": "Gut."}'] } },
    ],
  });
  await openBrowser();
  await waitForListed(["Schon vorher gespeichert"]);
  await page.locator(panel).evaluate((element) => (element.dataset.opened = "once"));

  const { code, stderr } = await ask("Wie entlaste ich die Datenbank im Terminal?");
  assert.equal(code, 0, stderr);
  // The refresh every 3 s takes it in; the bound is generous for a loaded machine.
  await waitForListed(["Wie entlaste ich die Datenbank im Terminal?", "Schon vorher gespeichert"]);
  assert.equal(await page.locator(panel).getAttribute("data-opened"), "once");
  assert.equal(await page.textContent("[data-testid=knowledge-all] [data-testid=knowledge-row-score]"), "88/100");
  assert.equal(await page.textContent("[data-testid=knowledge-stat] .knowledge__card-value"), "2");
});
