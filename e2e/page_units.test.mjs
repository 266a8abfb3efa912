// The page's own logic without a browser: the live session copy that applies the core's patches,
// and the presentation tables. The modules are bundled from ui/ with the page's esbuild.
import assert from "node:assert/strict";
import { before, test } from "node:test";
import { pageModules } from "./korrin_serve.mjs";

let page;

before(async () => {
  page = await pageModules(
    [
      'export * from "./shell/live_session";',
      'export * from "./shell/session_labels";',
      'export { roundsFromField } from "./app/extension_prompt";',
      'export { scoreValue } from "./app/score_bar";',
      'export { serviceMissingKey } from "./app/key_setup";',
      'export * as texts from "./shell/texts";',
      'export { roleDefaultModel } from "./settings/role_records";',
    ].join("\n"),
  );
});

function message(id, agent, text = "", extra = {}) {
  return { id, agent, text, cycle: 0, round: 0, timestamp: 1, body: text, signal: null, signalLabel: null, ...extra };
}

function session(messages, extra = {}) {
  return {
    id: "1",
    problem: "Frage",
    status: "running",
    currentCycle: 0,
    currentRound: 0,
    messages,
    currentSolution: "",
    teacherFeedbacks: [],
    finalScore: 0,
    terminationReason: "",
    argumentCount: 0,
    sessionPath: "",
    ...extra,
  };
}

const snapshot = (seq, value, extensionPending = false) => ({ seq, op: "snapshot", session: value, extensionPending });
const append = (seq, messageId, text, bodyFrom, bodyTail = text, signal = null, signalLabel = null) => ({
  seq,
  op: "append",
  messageId,
  text,
  bodyFrom,
  bodyTail,
  signal,
  signalLabel,
});

// A live session whose snapshot requests are answered from a queue the test fills.
function liveSession() {
  const answers = [];
  const requests = [];
  const live = new page.LiveSession(
    () =>
      new Promise((resolve) => {
        requests.push(resolve);
        if (answers.length) requests.shift()(answers.shift());
      }),
  );
  return {
    live,
    requests,
    answer: async (value) => {
      requests.shift()(value);
      await new Promise((resolve) => setImmediate(resolve));
    },
  };
}

test("a chunk changes its message entry and calls only that bubble and the growth watchers", async () => {
  const { live, answer } = liveSession();
  const resync = live.resync();
  await answer(snapshot(1, session([message("a", "constructor", "Alt"), message("b", "devil")])));
  await resync;
  const [first, second] = live.state.session.messages;
  const calls = { structure: 0, growth: 0, first: 0, second: 0 };
  live.subscribe(() => calls.structure++);
  live.subscribeGrowth(() => calls.growth++);
  first.subscribe(() => calls.first++);
  second.subscribe(() => calls.second++);
  const before = live.state;

  live.receive(append(2, "b", "Hallo ", 0, "Hallo"));
  live.receive(append(3, "b", "<b>Welt</b>\nSIGNAL: [CHAL", 5, " <b>Welt</b>\nSIGNAL: [CHAL"));
  // The completed signal line leaves the body: it keeps its first 17 code units.
  live.receive(append(4, "b", "LENGING]", 17, "", "[CHALLENGING]", "Hinterfragt"));
  assert.equal(second.text, "Hallo <b>Welt</b>\nSIGNAL: [CHALLENGING]");
  assert.equal(second.body, "Hallo <b>Welt</b>");
  assert.equal(second.signal, "[CHALLENGING]");
  assert.deepEqual(calls, { structure: 0, growth: 3, first: 0, second: 3 });
  assert.equal(live.state, before, "the structure is the same object after chunks");

  // A snapshot keeps the entries of the messages it still holds and tells only changed bubbles.
  live.receive(snapshot(5, session([message("a", "constructor", "Alt"), message("b", "devil", "Neu", { body: "Neu" })])));
  assert.equal(live.state.session.messages[0], first);
  assert.equal(live.state.session.messages[1], second);
  assert.equal(second.body, "Neu");
  assert.deepEqual(calls, { structure: 1, growth: 4, first: 0, second: 4 });
});

test("bodies are spliced in UTF-16 code units", async () => {
  const { live, answer } = liveSession();
  const resync = live.resync();
  await answer(snapshot(0, session([message("a", "constructor", "x😀", { body: "x😀" })])));
  await resync;
  live.receive(append(1, "a", "y", 3, "y"));
  // A splice may restart the body after any whole character; an astral one counts two.
  live.receive(append(2, "a", "z", 1, "😀yz"));
  assert.equal(live.state.session.messages[0].body, "x😀yz");
});

test("patches that come before the snapshot wait for it and only newer ones apply", async () => {
  const { live, answer } = liveSession();
  const resync = live.resync();
  live.receive(append(3, "a", "zu alt", 0));
  live.receive(append(5, "a", "!", 4));
  live.receive(append(4, "a", "neu", 1));
  await answer(snapshot(3, session([message("a", "constructor", "Text", { body: "T" })])));
  await resync;
  assert.equal(live.state.session.messages[0].body, "Tneu!");
  // A patch seen twice changes nothing the second time.
  live.receive(append(5, "a", "!", 4));
  assert.equal(live.state.session.messages[0].body, "Tneu!");
});

test("a missed patch or an unknown message makes the page ask for the whole state again", async () => {
  const { live, requests, answer } = liveSession();
  const first = live.resync();
  await answer(snapshot(1, session([message("a", "constructor")])));
  await first;

  live.receive(append(3, "a", "Lücke", 0));
  assert.equal(requests.length, 1, "a gap in seq asks for a snapshot");
  live.receive(append(4, "a", "!", 5));
  await answer(snapshot(3, session([message("a", "constructor", "Lücke", { body: "Lücke" })])));
  assert.equal(live.state.session.messages[0].body, "Lücke!");

  live.receive(append(5, "z", "?", 0));
  assert.equal(requests.length, 1, "an append for a message never seen asks for a snapshot");
  await answer(snapshot(5, session([message("a", "constructor", "Lücke!", { body: "Lücke!" }), message("z", "devil", "?", { body: "?" })])));
  assert.equal(live.state.session.messages[1].body, "?");

  live.receive(snapshot(6, null, false));
  assert.equal(live.state.session, null);
});

// What a fresh entry draws of a body: its blocks as a snapshot brings them.
function blocksOf(body) {
  const { finished, last } = new page.MessageEntry(message("x", "constructor", body)).blocks;
  return [...finished, last];
}

test("a growing body is drawn as blocks that join to it, and a chunk leaves the finished blocks as they are", async () => {
  const { live, answer } = liveSession();
  const resync = live.resync();
  await answer(snapshot(1, session([message("a", "constructor")])));
  await resync;
  const [entry] = live.state.session.messages;
  const paragraph = (n) => `Absatz ${n}: ${"<b>Wort</b> & Grüße 😀 ".repeat(12)}\n\n`;
  let seq = 1;
  let body = "";
  let chunks = 0;
  let untouched = 0;
  // Appends in pieces of 1 to 30 code units; now and then a splice takes the end back, as a
  // completed signal line does, sometimes into finished blocks.
  let source = "";
  for (let n = 0; n < 40; n++) source += paragraph(n);
  // A fixed sequence of numbers below `limit` (a linear congruential generator, its high bits).
  let random = 7;
  const next = (limit) => {
    random = (Math.imul(random, 1103515245) + 12345) >>> 0;
    return (random >>> 16) % limit;
  };
  for (let pos = 0; pos < source.length; ) {
    const piece = source.slice(pos, pos + 1 + next(30));
    pos += piece.length;
    const finishedBefore = entry.blocks.finished;
    let keep = body.length;
    if (next(40) === 0) keep = Math.max(0, body.length - next(300));
    // Whole characters only: never cut between the halves of a surrogate pair.
    if (keep > 0 && keep < body.length && /[\udc00-\udfff]/.test(body[keep])) keep--;
    body = body.slice(0, keep) + piece;
    live.receive(append(++seq, "a", piece, keep, body.slice(keep)));
    chunks++;
    const { finished, last } = entry.blocks;
    assert.equal(finished.join("") + last, body);
    assert.equal(entry.body, body);
    for (const block of finished) assert.ok(block.endsWith("\n"), JSON.stringify(block));
    if (finished === finishedBefore) untouched++;
  }
  // A block ends where a fresh copy of the body ends it, however the body got there.
  assert.deepEqual([...entry.blocks.finished, entry.blocks.last], blocksOf(body));
  assert.ok(entry.blocks.finished.length > 15, `${entry.blocks.finished.length} blocks`);
  assert.ok(untouched > chunks / 2, `the finished blocks stayed the same at ${untouched} of ${chunks} chunks`);

  // A snapshot that changes the message after its finished blocks keeps them; one that changes it
  // before them draws them anew.
  const finished = entry.blocks.finished;
  live.receive(snapshot(++seq, session([message("a", "constructor", body + "!", { body: body + "!" })])));
  assert.equal(entry.blocks.finished, finished);
  const changed = "Neu" + body.slice(3);
  live.receive(snapshot(++seq, session([message("a", "constructor", changed, { body: changed })])));
  assert.notEqual(entry.blocks.finished, finished);
  assert.deepEqual([...entry.blocks.finished, entry.blocks.last], blocksOf(changed));
});

test("a body without a line feed, or with short lines only, is one block until a line feed ends a long enough one", () => {
  assert.deepEqual(blocksOf(""), [""]);
  assert.deepEqual(blocksOf("x".repeat(5000)), ["x".repeat(5000)]);
  const lines = "kurz\n".repeat(10);
  assert.deepEqual(blocksOf(lines), [lines]);
  const long = "y".repeat(300);
  // The blank line between two paragraphs opens the next block.
  assert.deepEqual(blocksOf(`${long}\n${long}\n\n${long}`), [`${long}\n`, `${long}\n`, `\n${long}`]);
});

test("termination labels, score colours and the placeholders of the texts", () => {
  for (const reason of ["teacher_approved", "score_threshold", "max_iterations", "aborted"]) {
    assert.equal(page.terminationLabel(reason), page.texts.terminationLabels[reason]);
    assert.notEqual(page.terminationLabel(reason), reason);
  }
  assert.equal(page.terminationLabel("unbekannt"), "unbekannt");
  assert.equal(page.terminationLabel("toString"), "toString");
  const colours = [
    [100, page.scoreGreen],
    [80, page.scoreGreen],
    [79, page.scoreOrange],
    [60, page.scoreOrange],
    [59, page.scoreRed],
    [0, page.scoreRed],
  ];
  for (const [score, colour] of colours) assert.equal(page.scoreColor(score), colour, `score ${score}`);
  assert.deepEqual([page.scoreGreen, page.scoreOrange, page.scoreRed], ["#30d158", "#ff9f0a", "#ff453a"]);

  assert.equal(page.fillText(page.texts.extendTemplate, { n: 12 }).startsWith("+12 "), true);
  assert.deepEqual(page.fillTemplate("Zyklus {n}/{m}", { n: 1, m: "?" }), ["Zyklus ", 1, "/", "?"]);
  assert.equal(page.fillText("{x} bleibt {y}", { x: "a" }), "a bleibt {y}");
  assert.deepEqual(page.statusLabel("error"), { text: "error", tone: "other" });
  assert.equal(page.statusLabel("done").text, page.texts.statusLabels.done);
});

test("the round field keeps the number within 1 to 20 and does not round fractions", () => {
  const cases = [
    ["12", 12],
    ["20", 20],
    ["50", 20],
    ["", 1],
    ["0", 1],
    ["-3", 1],
    ["2.5", 2.5],
  ];
  for (const [field, rounds] of cases) assert.equal(page.roundsFromField(field), rounds, `field "${field}"`);
});

test("teacher scores are numbers or texts holding one; anything else shows as missing", () => {
  const cases = [
    [17, 17],
    ["78", 78],
    [" 12.5 ", 12.5],
    [null, null],
    [undefined, null],
    ["viel", null],
    [{}, null],
    ["", null],
  ];
  for (const [value, expected] of cases) assert.equal(page.scoreValue(value), expected, JSON.stringify(value));
});

test("the extraction's placeholder names a model of the role's service, as the core picks it", () => {
  const catalog = [
    { provider: "Claude", defaultModel: "claude-haiku-4-5-20251001", models: [{ id: "claude-haiku-4-5-20251001" }] },
    { provider: "OpenAI", defaultModel: "gpt-4.1-mini", models: [{ id: "gpt-4.1-mini" }, { id: "gpt-4.1" }] },
    { provider: "Gemini", defaultModel: "gemini-2.5-flash", models: [{ id: "gemini-2.5-flash" }] },
    { provider: "OpenRouter", defaultModel: "anthropic/claude-haiku-4-5", models: [{ id: "anthropic/claude-haiku-4-5" }] },
    { provider: "Ollama", defaultModel: "llama3.2", models: [{ id: "llama3.2" }] },
  ];
  const cases = [
    [{ activeProvider: "Claude", agentModel: "claude-haiku-4-5-20251001" }, "claude-haiku-4-5-20251001"],
    [{ activeProvider: "OpenAI", agentModel: "claude-haiku-4-5-20251001", providerConfigs: { OpenAI: { model: "gpt-4.1" } } }, "gpt-4.1"],
    [{ activeProvider: "Gemini", agentModel: "gpt-4.1" }, "gemini-2.5-flash"],
    [{ activeProvider: "OpenRouter", agentModel: "openai/gpt-4.1-mini" }, "openai/gpt-4.1-mini"],
    [{ activeProvider: "OpenRouter", agentModel: "gpt-4o" }, "anthropic/claude-haiku-4-5"],
    [{ activeProvider: "Ollama", agentModel: "qwen2.5:7b" }, "qwen2.5:7b"],
    [{ activeProvider: "Ollama", agentModel: "claude-haiku-4-5-20251001", ollamaConfig: { model: "mistral" } }, "mistral"],
    [{ activeProvider: "Claude", agentModel: "claude-haiku-4-5-20251001", roleModels: { extraction: { service: "Ollama" } } }, "llama3.2"],
  ];
  for (const [settings, model] of cases) assert.equal(page.roleDefaultModel(settings, "extraction", catalog), model, JSON.stringify(settings));
});

test("the first screen asks for a key only while the active service needs one and has none", () => {
  const entry = (keySet, keyFromEnvironment = false) => ({ model: "", keySet, keyFromEnvironment });
  const cases = [
    ["settings not known yet", null, null],
    ["no service named: Claude, without an entry", {}, "Claude"],
    ["Claude without a key", { activeProvider: "Claude", providerConfigs: { Claude: entry(false) } }, "Claude"],
    ["Claude with a stored key", { activeProvider: "Claude", providerConfigs: { Claude: entry(true) } }, null],
    ["OpenAI with a key from the environment", { activeProvider: "OpenAI", providerConfigs: { OpenAI: entry(false, true) } }, null],
    ["OpenAI, only Claude has a key", { activeProvider: "OpenAI", providerConfigs: { Claude: entry(true) } }, "OpenAI"],
    ["Gemini with a null entry", { activeProvider: "Gemini", providerConfigs: { Gemini: null } }, "Gemini"],
    ["Ollama needs no key", { activeProvider: "Ollama", providerConfigs: {} }, null],
  ];
  for (const [name, settings, expected] of cases) assert.equal(page.serviceMissingKey(settings), expected, name);
});
