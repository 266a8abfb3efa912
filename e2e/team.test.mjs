// The team store in Chromium against `korrin serve`, the fake model server and a PostgreSQL server
// of the test's own (initdb in a temporary folder, a free loopback port): a finished session goes
// to the team, the history's Team view lists it with the display name and opens it read-only, the
// knowledge browser's filter "Team" shows it, and the settings' tab "Team" tests the connection.
// Screenshots of the three go to KORRIN_TEAM_SHOTS (default: the screenshots folder).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fill, pageModules, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

const shots = process.env.KORRIN_TEAM_SHOTS ?? screenshots;
const displayName = "Erika Muster";
const problem = "Wie teilen wir die Rufbereitschaft im Team fair auf?";

let serve;
let fake;
let browser;
let page;
let shell;
let texts;
let postgres;

// A free loopback port, as the system hands one out.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A PostgreSQL server in a temporary folder outside the home, run as the user "postgres" when the
// test runs as root (initdb refuses root), with the team's roles and database made as an
// administrator makes them.
async function startPostgres() {
  const bin = execFileSync("pg_config", ["--bindir"], { encoding: "utf8" }).trim();
  const folder = mkdtempSync(join(tmpdir(), "korrin-team-pg-"));
  const asRoot = process.getuid() === 0;
  const user = asRoot ? { uid: Number(execFileSync("id", ["-u", "postgres"], { encoding: "utf8" })), gid: Number(execFileSync("id", ["-g", "postgres"], { encoding: "utf8" })) } : {};
  if (asRoot) {
    chownSync(folder, user.uid, user.gid);
    chmodSync(folder, 0o700);
  }
  const data = join(folder, "data");
  const run = (program, args) => execFileSync(join(bin, program), args, { ...user, stdio: "pipe", encoding: "utf8" });
  run("initdb", ["-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8", "--no-locale"]);
  const port = await freePort();
  run("pg_ctl", ["-D", data, "-l", join(folder, "log"), "-w", "-o", `-p ${port} -k ${folder} -c listen_addresses=127.0.0.1`, "start"]);
  const sql = (statement, database = "postgres") =>
    run("psql", ["-h", "127.0.0.1", "-p", String(port), "-U", "postgres", "-d", database, "-v", "ON_ERROR_STOP=1", "-c", statement]);
  sql("CREATE ROLE korrin_team NOLOGIN");
  sql("CREATE ROLE owner LOGIN PASSWORD 'x' IN ROLE korrin_team");
  sql("CREATE DATABASE team OWNER owner");
  return {
    url: `postgresql://owner@127.0.0.1:${port}/team`,
    stop() {
      try {
        run("pg_ctl", ["-D", data, "-m", "immediate", "-w", "stop"]);
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
    },
  };
}

async function core(command, args = {}) {
  const response = await serve.invoke(command, args);
  assert.equal(response.ok, true, `${command}: ${JSON.stringify(response)}`);
  return response.result;
}

const button = (name, within = page) => within.getByRole("button", { name, exact: true });

before(async () => {
  postgres = await startPostgres();
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  shell = await shellTexts();
  texts = await pageModules(
    'export * as history from "./history/texts"; export * as knowledge from "./knowledge/texts"; export * as settings from "./settings/texts";',
  );
  await core("settings.update", {
    changes: {
      activeProvider: "Claude",
      providerConfigs: { Claude: { apiKey: "test-key", model: "fake-model", baseUrl: fake.url } },
      innerLoopMaxRounds: 1,
      devilMinRounds: 1,
      outerLoopMaxCycles: 1,
      writeJournal: false,
    },
  });
  await core("settings.patch", {
    changes: [
      { path: ["teamStore"], value: { url: postgres.url, displayName } },
      { path: ["teamStore", "password"], value: "x" },
    ],
  });
  const init = await serve.run(["team", "init"]);
  assert.equal(init.code, 0, init.stderr);

  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(20000);
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=main-window]");

  // One session, finished in the page and sent to the team.
  await fake.script({
    replies: [
      { match: { system: "Extrahiere alle atomaren Argumente" }, reply: { texts: ['["Ein Wochenplan verteilt die Last gleich."]'] } },
      { match: { system: "Lehrer-Agent" }, reply: { texts: ['{"score": 82.5, "approved": true}'] } },
      { match: { system: "analytischer Kritiker" }, reply: { texts: ["Einverstanden.\nSIGNAL: [INNER_LOOP_DONE]"] } },
      { match: { system: "analytischer Konstrukteur" }, reply: { texts: ["Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Wochenplan\nSIGNAL: [READY_FOR_REVIEW]"] } },
    ],
  });
  await page.fill("[data-testid=problem-field]", problem);
  await page.press("[data-testid=problem-field]", "Control+Enter");
  await page.waitForSelector("[data-testid=session-score]");
  // The upload may already be under way: what still waits goes now, and the server then holds it.
  for (;;) {
    const report = await core("team.push");
    assert.equal(report.error, undefined, JSON.stringify(report));
    const { sessions } = await core("team.sessions");
    if (sessions.some((session) => session.problem === problem)) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
});

after(async () => {
  await stopKorrin({ serve, fake, browser });
  postgres?.stop();
});

test("the session shows in the history's Team view with the display name, opens read-only and is one's own", async () => {
  const [shared] = (await core("team.sessions")).sessions;
  assert.equal(shared.problem, problem);
  assert.equal(shared.displayName, displayName);
  assert.equal(shared.mine, true);
  assert.equal(shared.hasTranscript, true);
  // One's own row in the own view carries the mark "Nicht teilen", unset.
  const { entries } = await core("history.list");
  assert.equal(entries[0].shared, true);

  await button(texts.history.panelTitle).click();
  await page.getByTestId("history-not-shared").first().waitFor();
  assert.equal(await page.getByTestId("history-not-shared").first().locator("input").isChecked(), false);
  await page.getByTestId("history-view-team").click();
  const row = page.locator(`[data-testid=team-row][data-session-id="${shared.id}"]`);
  await row.waitFor();
  assert.equal(await row.getByTestId("team-problem").textContent(), problem);
  assert.equal(await row.getByTestId("team-author").textContent(), fill(texts.history.teamSharedBy, { displayName }));
  // One's own: it may be deleted for the team.
  assert.equal(await button(texts.history.deleteButton, row).count(), 1);
  await page.screenshot({ path: join(shots, "team-history.png") });

  // Opened from the team's copy: the conversation as the history stored it, and nothing that would
  // change it.
  const { session: stored } = await core("history.get", { id: entries[0].id });
  await button(texts.history.openButton, row).click();
  await page.waitForSelector("[data-testid=history-panel]", { state: "detached" });
  await page.waitForSelector("[data-testid=stored-strip]");
  const bodies = await page.locator("[data-testid=message-body]").allTextContents();
  assert.deepEqual(bodies, stored.messages.map((message) => message.body));
  assert.equal(await page.locator("[data-testid=problem-input], [data-testid=session-header]").count(), 0);
  await button(texts.history.backButton).click();
  await page.waitForSelector("[data-testid=stored-strip]", { state: "detached" });
});

test("the knowledge browser's filter lists the team's sessions with the display name", async () => {
  await page.getByRole("button", { name: shell.knowledgeTooltip, exact: true }).click();
  await page.waitForSelector("[data-testid=knowledge-scope]");
  const rows = page.locator("[data-testid=knowledge-all] [data-testid=knowledge-row]");
  // "Alle": the local session, once, marked as shared.
  await rows.first().getByTestId("knowledge-row-shared").waitFor();
  assert.equal(await rows.count(), 1);

  await page.getByTestId("knowledge-scope-mine").click();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=knowledge-all] [data-testid=knowledge-row-shared]").length === 1);
  await page.getByTestId("knowledge-scope-team").click();
  const author = rows.first().getByTestId("knowledge-row-author");
  await author.waitFor();
  assert.equal(await author.textContent(), fill(texts.knowledge.sharedByTemplate, { displayName }));
  assert.equal(await page.getAttribute("[data-testid=knowledge-scope-team]", "aria-pressed"), "true");
  await page.screenshot({ path: join(shots, "team-knowledge.png") });

  // The team's copy of its claims, as the mirror holds them.
  await rows.first().click();
  await page.getByTestId("knowledge-claim").first().waitFor();
  await page.getByTestId("knowledge-close").click();
});

test("the settings' tab Team tests the connection and says it is connected", async () => {
  await page.getByRole("button", { name: shell.settingsTooltip, exact: true }).click();
  await page.click("[data-testid=tab-button-team]");
  await page.waitForSelector("[data-testid=tab-team]");
  assert.equal(await page.inputValue("[data-testid=team-url]"), postgres.url);
  assert.equal(await page.inputValue("[data-testid=team-name]"), displayName);
  // The stored password is never sent back.
  assert.equal(await page.inputValue("[data-testid=team-password]"), "");

  await page.click("[data-testid=test-button]");
  const status = await core("team.status");
  assert.equal(status.connected, true, JSON.stringify(status));
  const expected = fill(texts.settings.teamConnected, { server: status.server, sessionsShared: 1, uploadsWaiting: 0 });
  await page.waitForFunction((text) => document.querySelector("[data-testid=team-status]")?.textContent === text, expected);
  await page.screenshot({ path: join(shots, "team-settings.png") });
  await page.getByTestId("settings-close").click();
});
