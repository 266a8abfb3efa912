// The agent profile editor (the settings panel's tab "Agenten-Profile") in Chromium against
// `korrin serve`: the default badges, creating, editing and deleting a custom profile, the prompts
// of a built-in one, and the agents' names and profiles stored as they are changed. Every check of
// the store asks the core; every wait is on a state of the page or of the store.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { fill, pageModules, screenshots, shellTexts, startKorrin, stopKorrin } from "./korrin_serve.mjs";

// Where the screenshots go: the build folder under ctest; KORRIN_SCREENSHOTS=docs/screenshots
// renews the ones kept in the project.

let serve;
let browser;
let page;
let texts;
let shell;

async function core(command, args = {}) {
  const response = await serve.invoke(command, args);
  assert.equal(response.ok, true, JSON.stringify(response));
  return response.result;
}

// Asks the core until its profile state satisfies the check; gives that state.
async function storedWhen(check) {
  for (;;) {
    const state = await core("profiles.list");
    if (check(state)) return state;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const panel = () => page.getByTestId("settings-panel");
const editor = () => page.getByTestId("profile-editor");
const card = (id) => editor().locator(`[data-testid=profile-card][data-profile-id="${id}"]`);
const slot = (agent) => editor().getByTestId(`agent-slot-${agent}`);
const button = (name, scope = editor()) => scope.getByRole("button", { name, exact: true });

async function openProfiles() {
  await page.getByRole("button", { name: shell.settingsTooltip, exact: true }).click();
  await panel().getByTestId("tab-button-profiles").click();
  await editor().getByTestId("agent-slot-A").waitFor();
}

async function addProfile(name) {
  const profile = { ...(await core("profiles.template")), name };
  return core("profiles.add", { profile });
}

before(async () => {
  ({ serve, browser } = await startKorrin());
  // The editor's texts from the page's own module: the characters the page shows.
  texts = await pageModules('export * from "./settings/profile_texts";');
  shell = await shellTexts();
});

after(() => stopKorrin({ serve, browser }));

beforeEach(async () => {
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(serve.address);
  await page.waitForSelector("[data-testid=main-window]");
  await openProfiles();
});

// Each test starts from the store's defaults.
afterEach(async () => {
  await page.close();
  const state = await core("profiles.list");
  for (const profile of state.profiles) if (!profile.isBuiltin) await core("profiles.delete", { id: profile.id });
  await core("profiles.select", { agent: "A", id: "analytiker" });
  await core("profiles.select", { agent: "B", id: "analytiker" });
  await core("profiles.rename", { agent: "A", name: "Alex" });
  await core("profiles.rename", { agent: "B", name: "Morgan" });
});

test("by default both agents use the analyst: its card has the badge Agent A and the chosen style", async () => {
  const builtinIds = ["analytiker", "visionaer", "kreativdirektor", "stratege"];
  assert.deepEqual(await editor().getByTestId("profile-card").evaluateAll((cards) => cards.map((c) => c.dataset.profileId)), builtinIds);
  assert.deepEqual(await editor().getByTestId("profile-badge").allTextContents(), [texts.agentABadge]);
  assert.equal(await card("analytiker").getByTestId("profile-badge").count(), 1);
  const style = (id) => card(id).evaluate((element) => getComputedStyle(element).borderTopColor);
  assert.equal(await style("analytiker"), "rgb(10, 132, 255)");
  assert.notEqual(await style("visionaer"), "rgb(10, 132, 255)");
  // Built-in cards offer their prompts, never an edit; no custom profiles, no "EIGENE".
  assert.equal(await button(texts.viewPromptsButton).count(), 4);
  assert.equal(await button(texts.editButton).count(), 0);
  assert.equal(await editor().getByText(texts.customLabel, { exact: true }).count(), 0);
  assert.equal(await editor().getByText(texts.builtinLabel, { exact: true }).count(), 1);
  await page.screenshot({ path: join(screenshots, "settings-profiles.png") });

  // A profile chosen for Agent B is stored at once and its card carries "Agent B".
  await slot("B").getByRole("combobox").selectOption("stratege");
  await storedWhen((state) => state.agentBProfileId === "stratege");
  await card("stratege").getByText(texts.agentBBadge, { exact: true }).waitFor();
  assert.equal(await slot("B").getByTestId("slot-description").textContent(), (await core("profiles.list")).profiles[3].description);
});

test("a new profile starts from the core's template; a name of blanks is refused and one with blanks around is kept", async () => {
  const template = await core("profiles.template");
  await button(texts.newProfileButton).click();
  const form = editor().getByTestId("profile-form");
  const create = button(texts.createButton, form);
  assert.equal(await form.getByLabel(texts.promptALabel).inputValue(), template.systemPromptA);
  assert.equal(await form.getByLabel(texts.promptBLabel).inputValue(), template.systemPromptB);
  assert.equal(await button(texts.deleteButton, form).count(), 0);
  assert.equal(await create.isDisabled(), true);

  await form.getByLabel(texts.nameLabel, { exact: true }).fill("   ");
  assert.equal(await create.isDisabled(), true);
  await form.getByLabel(texts.nameLabel, { exact: true }).fill(" Name ");
  assert.equal(await create.isDisabled(), false);
  // The emoji field holds two UTF-16 units: one emoji beyond the basic plane.
  await form.getByLabel(texts.emojiLabel).fill("⚖️🙂");
  assert.equal(await form.getByLabel(texts.emojiLabel).inputValue(), "⚖️");
  await form.getByLabel(texts.descriptionLabel).fill("Prüft Verträge");
  const slider = form.locator("input[type=range]");
  await slider.fill("1");
  assert.equal(await form.getByTestId("temperature-label").textContent(), fill(texts.temperatureTemplate, { value: "1.00" }));
  await slider.fill("0.65");
  assert.equal(await form.getByTestId("temperature-label").textContent(), fill(texts.temperatureTemplate, { value: "0.65" }));
  await form.getByLabel(texts.maxTokensLabel).fill("8192");
  // The whole form in the picture: the panel made taller by its grip.
  await page.setViewportSize({ width: 1280, height: 960 });
  const grip = await panel().getByTestId("resize-grip").boundingBox();
  await page.mouse.move(grip.x + 9, grip.y + 9);
  await page.mouse.down();
  await page.mouse.move(grip.x + 9, grip.y + 9 + 220);
  await page.mouse.up();
  await page.screenshot({ path: join(screenshots, "settings-profile-form.png") });
  await create.click();

  await editor().getByText(texts.customLabel, { exact: true }).waitFor();
  const state = await core("profiles.list");
  const added = state.profiles.at(-1);
  assert.deepEqual(
    { ...added, id: undefined },
    { ...template, name: " Name ", emoji: "⚖️", description: "Prüft Verträge", temperature: 0.65, maxTokens: 8192, id: undefined },
  );
  // Not chosen for either agent; the card offers editing, not the prompt viewer.
  assert.deepEqual([state.agentAProfileId, state.agentBProfileId], ["analytiker", "analytiker"]);
  assert.equal(await button(texts.editButton, card(added.id)).count(), 1);
  assert.equal(await card(added.id).getByTestId("profile-badge").count(), 0);
});

test("editing a custom profile, and deleting the one Agent B uses: B falls back to the analyst and EIGENE disappears", async () => {
  const id = await addProfile("Juristin");
  await core("profiles.select", { agent: "B", id });
  await card(id).getByText(texts.agentBBadge, { exact: true }).waitFor();

  await button(texts.editButton, card(id)).click();
  let form = editor().getByTestId("profile-form");
  await form.getByLabel(texts.descriptionLabel).fill("Prüft jedes Argument auf Rechtsfolgen");
  // An emptied token field leaves the profile without a limit of its own.
  await form.getByLabel(texts.maxTokensLabel).fill("");
  await button(texts.saveButton, form).click();
  await card(id).waitFor();
  const edited = (await core("profiles.list")).profiles.find((profile) => profile.id === id);
  assert.equal(edited.description, "Prüft jedes Argument auf Rechtsfolgen");
  assert.equal("maxTokens" in edited, false);
  assert.equal(await card(id).locator(".profile-card__description").textContent(), edited.description);

  // The page's own question (no desktop dialog in a browser tab): "Nein" keeps the profile.
  await button(texts.editButton, card(id)).click();
  form = editor().getByTestId("profile-form");
  await button(texts.deleteButton, form).click();
  const question = form.getByTestId("delete-question");
  assert.equal(await question.getByText(fill(texts.deleteQuestionTemplate, { name: "Juristin" }), { exact: true }).count(), 1);
  await button(texts.noButton, question).click();
  assert.equal((await core("profiles.list")).profiles.length, 5);
  await button(texts.deleteButton, form).click();
  await button(texts.yesButton, question).click();

  await card("stratege").waitFor();
  assert.equal(await editor().getByText(texts.customLabel, { exact: true }).count(), 0);
  const state = await core("profiles.list");
  assert.equal(state.profiles.length, 4);
  assert.equal(state.agentBProfileId, "analytiker");
  assert.equal(await slot("B").getByRole("combobox").inputValue(), "analytiker");
  assert.deepEqual(await card("analytiker").getByTestId("profile-badge").allTextContents(), [texts.agentABadge]);

  // A profile that another window deletes while its form is open leaves the form at once.
  const other = await addProfile("Kurzlebig");
  await button(texts.editButton, card(other)).click();
  await core("profiles.delete", { id: other });
  await card("analytiker").waitFor();
  assert.equal(await editor().getByTestId("profile-form").count(), 0);
});

test("a built-in profile's prompts are shown read only, one tab per agent", async () => {
  const stratege = (await core("profiles.list")).profiles.find((profile) => profile.id === "stratege");
  await button(texts.viewPromptsButton, editor().locator(".profile-list__row").nth(3)).click();
  const viewer = editor().getByTestId("prompt-viewer");
  await viewer.getByText(fill(texts.viewerTemperatureTemplate, { temperature: "0.65" }), { exact: true }).waitFor();
  await viewer.getByText(fill(texts.viewerMaxTokensTemplate, { maxTokens: 4096 }), { exact: true }).waitFor();
  const prompt = viewer.getByTestId("prompt-text");
  assert.equal(await prompt.inputValue(), stratege.systemPromptA);
  assert.equal(await prompt.isEditable(), false);
  await viewer.getByRole("tab", { name: texts.viewerTabB, exact: true }).click();
  assert.equal(await prompt.inputValue(), stratege.systemPromptB);
  await button(texts.closeButton, viewer).click();
  await card("stratege").waitFor();
});

test("a dialogue name is stored while it is typed, and stays when the panel is then cancelled", async () => {
  const name = slot("A").getByLabel(texts.dialogueNameLabel);
  await name.fill("");
  await name.pressSequentially("Kim");
  // Stored while the field still has the focus and the panel is open.
  await storedWhen((state) => state.agentAName === "Kim");
  await name.pressSequentially("ba");
  await panel().getByTestId("settings-cancel").click();
  await panel().waitFor({ state: "detached" });
  const state = await storedWhen((stored) => stored.agentAName === "Kimba");
  assert.equal(state.agentBName, "Morgan");

  await openProfiles();
  assert.equal(await slot("A").getByLabel(texts.dialogueNameLabel).inputValue(), "Kimba");
});
