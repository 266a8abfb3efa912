// The help panel in Chromium against `korrin serve`: both languages and every section as the
// page's own help texts give them, the language switch, the reset on every opening, the three
// ways in (F1, the status bar's "?" button and the menu's "menu:help"), and the panel over a
// running session and over the settings panel.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { pageModules, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

const viewport = { width: 1280, height: 800 };

let serve;
let fake;
let browser;
let shell;
let help;
let page;

before(async () => {
  ({ serve, fake, browser } = await startKorrin({ fakeServer: true }));
  shell = await shellTexts();
  help = await pageModules('export * from "./app/help_texts";');
});

after(() => stopKorrin({ serve, fake, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport });
  // Serve mode has no application menu: the test hands the page "menu:help" on its event stream,
  // as the core sends it when the window's menu item is chosen (desktop_smoke.sh chooses it).
  await page.addInitScript(() => {
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        (window.__eventStreams ??= []).push(this);
      }
    };
  });
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=problem-input]");
});

afterEach(async () => {
  await serve.invoke("session.reset");
  await page.close();
});

const panel = "[data-testid=help-panel]";
const count = (selector) => page.locator(selector).count();

const ways = {
  f1: () => page.keyboard.press("F1"),
  button: () => page.click(`[title="${shell.helpTooltip}"]`),
  menu: () =>
    page.evaluate(() => {
      const data = JSON.stringify({ event: "menu:help", payload: null });
      for (const stream of window.__eventStreams) stream.dispatchEvent(new MessageEvent("message", { data }));
    }),
};

async function openHelp(way) {
  await ways[way]();
  await page.waitForSelector(panel);
}

// What the panel shows: the header, the navigation with the chosen section, the footer and the
// text of each top-level block of the section.
function shown() {
  return page.$eval(panel, (overlay) => ({
    language: overlay.querySelector("[data-language]").dataset.language,
    title: overlay.querySelector("[data-testid=help-title]").textContent,
    langToggle: overlay.querySelector("[data-testid=help-language]").textContent,
    nav: [...overlay.querySelectorAll(".help__nav button")].map((button) => button.textContent),
    chosen: overlay.querySelector(".help__nav [aria-current=true]").dataset.section,
    close: overlay.querySelector("[data-testid=help-done]").textContent,
    section: overlay.querySelector("[data-testid=help-content]").dataset.section,
    blocks: [...overlay.querySelector("[data-testid=help-content]").children].map((block) => block.textContent),
  }));
}

// The blocks of each section as its texts give them, in the order they are drawn.
const sectionBlocks = {
  setup: (t) => [
    t.heading,
    ...t.steps.map((step) => step.n + step.title + step.body + help.tipPrefix + step.tip),
    t.extraHeading,
    ...t.extras.map((extra) => extra.label + help.labelSeparator + extra.desc),
  ],
  how: (t) => [
    t.heading,
    t.intro,
    t.phases.map((phase) => phase.icon + phase.title + phase.desc).join(""),
    t.signals.heading,
    ...t.signals.items.map((signal) => signal.chip + signal.desc),
  ],
  goals: (t) => [t.heading, t.vision, ...t.principles.map((principle) => principle.title + principle.desc)],
  examples: (t) => [
    t.heading,
    t.intro,
    ...t.groups.map((group) => group.category + group.items.map((item) => help.questionOpen + item + help.questionClose).join("")),
  ],
};

function expected(language, section) {
  const t = help.helpTexts[language];
  return {
    language,
    title: t.title,
    langToggle: t.langToggle,
    nav: help.helpSections.map((key) => t.nav[key]),
    chosen: section,
    close: t.close,
    section,
    blocks: sectionBlocks[section](t[section]),
  };
}

// Computed styles of an element (the first that matches, or the one at `index`), beside those of
// a probe element given the expected declarations, so values compare in the browser's notation.
async function assertStyles(selector, declarations, index = 0) {
  const styles = await page.evaluate(
    ({ selector, declarations, index }) => {
      const element = document.querySelectorAll(selector)[index];
      if (!element) return null;
      const probe = document.createElement("div");
      // Border widths count only on a drawn border.
      probe.style.borderStyle = "solid";
      Object.assign(probe.style, declarations);
      document.body.append(probe);
      const want = getComputedStyle(probe);
      const have = getComputedStyle(element);
      const result = Object.keys(declarations).map((name) => [name, have[name], want[name]]);
      probe.remove();
      return result;
    },
    { selector, declarations, index },
  );
  assert.ok(styles, `no element ${selector} [${index}]`);
  for (const [name, have, want] of styles) assert.equal(have, want, `${selector} [${index}] ${name}`);
}

// The layout each section's description fixes: selector, index among its matches, styles.
const sectionLayout = {
  setup: () => [
    [".help__heading", 0, { fontSize: "18px", fontWeight: "700" }],
    ["[data-testid=help-step]", 0, { backgroundColor: "#141416" }],
    [".help__step-number", 0, { width: "28px", height: "28px", backgroundColor: "#0a84ff", color: "#ffffff", fontWeight: "700" }],
    [".help__step-title", 0, { fontSize: "14px", fontWeight: "600" }],
    [".help__step-body", 0, { fontSize: "13px" }],
    [".help__tip", 0, { fontSize: "12px", color: "#ff9f0a" }],
    [".help__subheading", 0, { fontSize: "14px", fontWeight: "600" }],
    [".help__dot", 0, { backgroundColor: "#0a84ff" }],
    [".help__extra b", 0, { fontWeight: "700" }],
  ],
  how: (t) => [
    [".help__phase-icon", 0, { fontSize: "20px" }],
    [".help__phase-title", 0, { fontSize: "13px", fontWeight: "600" }],
    [".help__phase-desc", 0, { fontSize: "12px" }],
    ...t.signals.items.map((signal, index) => [
      ".help__chip",
      index,
      { color: signal.color, backgroundColor: `${signal.color}18`, borderTopColor: `${signal.color}40`, borderTopWidth: "1px" },
    ]),
  ],
  goals: () => [
    [".help__vision", 0, { fontStyle: "italic", fontSize: "13px" }],
    [".help__principle-mark", 0, { width: "36px", height: "36px", color: "#0a84ff" }],
    [".help__principle-title", 0, { fontSize: "14px", fontWeight: "600" }],
    [".help__principle-desc", 0, { fontSize: "13px" }],
  ],
  examples: (t) =>
    t.groups.flatMap((group, index) => [
      [".help__category", index, { color: group.color, textTransform: "uppercase", fontSize: "11px", fontWeight: "700", letterSpacing: "0.06em" }],
      // The three questions of each group.
      ...[0, 1, 2].map((item) => [".help__question", 3 * index + item, { borderLeftColor: group.color, borderLeftWidth: "3px" }]),
    ]),
};

const chosenStyle = { backgroundColor: "rgba(10, 132, 255, 0.15)", color: "#0a84ff", borderLeftColor: "#0a84ff", borderLeftWidth: "3px", fontWeight: "600" };
const otherStyle = { backgroundColor: "transparent", color: "rgba(255, 255, 255, 0.6)", borderLeftColor: "transparent", fontWeight: "400" };

async function chooseSection(section) {
  await page.click(`.help__nav button[data-section=${section}]`);
  // The buttons fade into their new look: wait until it has settled.
  for (const key of help.helpSections) {
    const want = key === section ? chosenStyle : otherStyle;
    const selector = `.help__nav button[data-section=${key}]`;
    await page.waitForFunction(
      ({ selector, want }) => {
        const probe = document.createElement("div");
        probe.style.borderStyle = "solid";
        Object.assign(probe.style, want);
        document.body.append(probe);
        const same = Object.keys(want).every((name) => getComputedStyle(document.querySelector(selector))[name] === getComputedStyle(probe)[name]);
        probe.remove();
        return same;
      },
      { selector, want },
    );
  }
}

async function assertShows(language, section) {
  assert.deepEqual(await shown(), expected(language, section));
}

test("the help shows every section in German and in English, keeps the section across a switch and starts anew at every opening", async () => {
  await openHelp("button");

  // The overlay and the panel.
  await assertStyles(panel, { zIndex: "700", backgroundColor: "rgba(0, 0, 0, 0.65)" });
  await assertStyles(".help", {
    backgroundColor: "#1c1c1f",
    borderTopWidth: "1px",
    borderTopColor: "rgba(255, 255, 255, 0.1)",
    borderTopLeftRadius: "16px",
    boxShadow: "0 24px 64px rgba(0,0,0,0.6)",
  });
  const box = await page.locator(".help").boundingBox();
  assert.equal(box.width, 760);
  assert.ok(box.height <= viewport.height * 0.88 + 0.5, `${box.height} px high`);
  assert.equal(Math.round(box.x + box.width / 2), viewport.width / 2);
  await assertStyles(".help__nav", { width: "160px", backgroundColor: "#141416" });
  await assertStyles(".help__content", { paddingTop: "24px", paddingBottom: "24px", paddingLeft: "28px", paddingRight: "28px", overflowY: "auto" });
  await assertStyles(".help__title", { fontSize: "16px", fontWeight: "700" });
  await assertStyles(".help__info", { color: "#0a84ff" });
  await assertStyles("[data-testid=help-language]", { fontSize: "12px", backgroundColor: "#141416" });
  await assertStyles("[data-testid=help-close]", { fontSize: "20px" });
  await assertStyles("[data-testid=help-done]", { backgroundColor: "#0a84ff", color: "#ffffff" });

  // German first, on the setup section; then every section in both languages.
  await assertShows("de", "setup");
  await page.screenshot({ path: join(screenshots, "help-de.png") });
  for (const language of ["de", "en"]) {
    if (language === "en") {
      await page.click("[data-testid=help-language]");
      await page.waitForSelector("[data-language=en]");
    }
    for (const section of help.helpSections) {
      await chooseSection(section);
      await assertShows(language, section);
      for (const [selector, index, declarations] of sectionLayout[section](help.helpTexts[language][section]))
        await assertStyles(`[data-testid=help-content] ${selector}`, declarations, index);
    }
  }
  // A switch keeps the chosen section, both ways. The phases stand in two columns.
  await chooseSection("how");
  const phases = await page.$$eval("[data-testid=help-phase]", (cards) => cards.map((card) => card.getBoundingClientRect()));
  assert.deepEqual(
    phases.map((box) => [box.top === phases[0].top, box.left === phases[0].left]),
    [[true, true], [true, false], [false, true], [false, false]],
  );
  await page.screenshot({ path: join(screenshots, "help-en.png") });
  await page.click("[data-testid=help-language]");
  await assertShows("de", "how");
  await page.click("[data-testid=help-language]");
  await assertShows("en", "how");

  // A click on the overlay leaves it open; Escape closes it (the footer button does below).
  await page.mouse.click(5, viewport.height - 5);
  await assertShows("en", "how");
  await page.keyboard.press("Escape");
  await page.waitForSelector(panel, { state: "detached" });

  // Every opening starts in German on the setup section, whichever way it came.
  for (const [way, close] of [["f1", "help-close"], ["menu", "help-done"], ["button", "help-close"]]) {
    await openHelp(way);
    await assertShows("de", "setup");
    await page.click("[data-testid=help-language]");
    await chooseSection("examples");
    await page.click(`[data-testid=${close}]`);
    await page.waitForSelector(panel, { state: "detached" });
  }
});

test("the menu opens the help over a running session, which goes on underneath, and under the settings panel", async () => {
  await serve.invoke("settings.update", {
    changes: {
      activeProvider: "Claude",
      providerConfigs: { Claude: { apiKey: "test-key", model: "fake-model", baseUrl: fake.url } },
      innerLoopMaxRounds: 1,
      outerLoopMaxCycles: 1,
      writeJournal: false,
    },
  });
  // The constructor's reply drips for half a minute, longer than the test needs.
  await fake.script({
    replies: [{ match: { system: "analytischer Konstrukteur" }, reply: { texts: ["Antwort:", ...Array(120).fill(" weiter")], delayMs: 250 } }],
  });
  await page.fill("[data-testid=problem-field]", "Eine Frage, die lange läuft");
  await page.press("[data-testid=problem-field]", "Control+Enter");
  const body = "[data-testid=column-constructor] [data-testid=message-body]";
  await page.waitForFunction((body) => document.querySelector(body)?.textContent.startsWith("Antwort:"), body);

  await openHelp("menu");
  await assertShows("de", "setup");
  const grown = (await page.textContent(body)).length;
  await page.waitForFunction(({ body, grown }) => document.querySelector(body).textContent.length > grown, { body, grown });
  assert.equal(await page.textContent("[data-testid=status-label]"), shell.statusLabels.running);

  // The menu again while the help is open changes nothing.
  await page.click("[data-testid=help-language]");
  await chooseSection("goals");
  await ways.menu();
  await assertShows("en", "goals");
  await page.click("[data-testid=help-close]");
  await page.waitForSelector(panel, { state: "detached" });

  // Over the settings panel: the help opens beneath it (level 700 under 1000) and is there once
  // the settings close.
  await page.click(`[title="${shell.settingsTooltip}"]`);
  await page.waitForSelector("[data-testid=settings-panel]");
  await openHelp("menu");
  const levels = await page.$$eval("[data-testid=settings-panel], [data-testid=help-panel]", (overlays) =>
    overlays.map((overlay) => [overlay.dataset.testid, getComputedStyle(overlay).zIndex]),
  );
  assert.deepEqual(levels.sort(), [["help-panel", "700"], ["settings-panel", "1000"]]);
  await page.locator("[data-testid=settings-panel] button", { hasText: /^✕$/ }).click();
  await page.waitForSelector("[data-testid=settings-panel]", { state: "detached" });
  await assertShows("de", "setup");
  await page.click("[data-testid=help-done]");
  await page.waitForSelector(panel, { state: "detached" });
  assert.equal(await page.textContent("[data-testid=status-label]"), shell.statusLabels.running);
});
