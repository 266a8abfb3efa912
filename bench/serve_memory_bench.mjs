// What a finished session costs `korrin serve` in resident memory, against what it adds to the
// knowledge base on disk. `korrin serve` runs in a temporary home against the fake model server;
// sessions go through the bridge as the page sends them (session.start, then session.snapshot
// until the session is done), each one cycle of one round whose turns yield three claims each, so
// every session stores claims and vectors. After a warm-up (the first sessions open the stores,
// the fallback embedder and the allocator's arenas once) it runs the measured sessions and reads
// the process's VmRSS from /proc and the knowledge folder's size in bytes before and after.
//
// Goal: the resident memory grows per session by at most twice what the session adds to the
// knowledge folder. The benchmark prints both and exits with 1 when the goal is missed.
//
// Usage: node bench/serve_memory_bench.mjs KORRIN FAKE_MODEL_SERVER
//   KORRIN_BENCH_SESSIONS changes the 200 measured sessions, KORRIN_BENCH_WARMUP the 20 of the warm-up.
import { readFile, readdir, stat } from "node:fs/promises";
import { join } from "node:path";
import { startFakeModelServer } from "../e2e/fake_model_server.mjs";
import { startServe } from "../e2e/korrin_serve.mjs";

process.env.KORRIN_BINARY = process.argv[2] ?? process.env.KORRIN_BINARY;
process.env.KORRIN_FAKE_SERVER = process.argv[3] ?? process.env.KORRIN_FAKE_SERVER;
const measured = Number(process.env.KORRIN_BENCH_SESSIONS ?? 200);
const warmup = Number(process.env.KORRIN_BENCH_WARMUP ?? 20);
const allowedRatio = 2;

const extractionPrompt = "Extrahiere alle atomaren Argumente";
const constructorPrompt = "analytischer Konstrukteur";
const criticPrompt = "analytischer Kritiker";
const teacherPrompt = "Lehrer-Agent";

// The resident set of a process in bytes.
async function residentBytes(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(status.match(/^VmRSS:\s+(\d+) kB$/m)[1]) * 1024;
}

// The bytes of every file below a folder.
async function folderBytes(folder) {
  let total = 0;
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) total += await folderBytes(path);
    else if (entry.isFile()) total += (await stat(path)).size;
  }
  return total;
}

const megabytes = (bytes) => (bytes / 1024 / 1024).toFixed(2);
const kilobytes = (bytes) => (bytes / 1024).toFixed(1);

const fake = await startFakeModelServer();
const serve = await startServe();
let failed = false;
try {
  const core = async (command, args = {}) => {
    const response = await serve.invoke(command, args);
    if (!response.ok) throw new Error(`${command}: ${JSON.stringify(response)}`);
    return response.result;
  };
  // The critic agrees at once and the teacher approves, so a session is one cycle of one round:
  // two turns, two extractions of three claims, one evaluation.
  await fake.script({
    replies: [
      { match: { system: extractionPrompt, user: "Vorschlag" },
        reply: { texts: ['["Kisten früh bestellen.", "Einen Transporter mieten.", "Helfer für den Samstag fragen."]'] } },
      { match: { system: extractionPrompt },
        reply: { texts: ['["Der Plan trägt.", "Die Kosten bleiben im Rahmen.", "Der Samstag reicht aus."]'] } },
      { match: { system: teacherPrompt }, reply: { texts: ['{"score": 82.5, "approved": true}'] } },
      { match: { system: criticPrompt }, reply: { texts: ["Einverstanden.\nSIGNAL: [INNER_LOOP_DONE]"] } },
      { match: { system: constructorPrompt },
        reply: { texts: ["Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Kisten\n- Transporter\nSIGNAL: [READY_FOR_REVIEW]"] } },
    ],
  });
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

  const knowledge = join(serve.home, "data", "app.korrin.desktop", "knowledge");
  const pid = serve.pid;
  let number = 0;
  const runSessions = async (count) => {
    for (let i = 0; i < count; i++, number++) {
      await core("session.start", { problem: `Wie plane ich Umzug Nummer ${number} in eine andere Stadt?` });
      for (;;) {
        const { session } = await core("session.snapshot");
        if (session?.status === "done") break;
        if (session?.status === "error") throw new Error(`session ${number} failed: ${session.error}`);
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      // The fake server keeps every request it answered; it forgets them, so only serve grows.
      if (number % 20 === 19) await fetch(`${fake.url}/_fake/requests`, { method: "DELETE" });
    }
  };

  const started = await residentBytes(pid);
  await runSessions(warmup);
  const before = { resident: await residentBytes(pid), disk: await folderBytes(knowledge) };
  await runSessions(measured);
  // The last session's knowledge-base save and history write happen on workers after "done".
  await new Promise((resolve) => setTimeout(resolve, 500));
  const after = { resident: await residentBytes(pid), disk: await folderBytes(knowledge) };
  const stats = await core("knowledge.stats");

  const residentPerSession = (after.resident - before.resident) / measured;
  const diskPerSession = (after.disk - before.disk) / measured;
  const ratio = residentPerSession / diskPerSession;
  console.log(`korrin serve, ${warmup} sessions of warm-up, then ${measured} measured (knowledge base: ` +
              `${stats.totalSessions} sessions, ${stats.totalClaims} claims)`);
  console.log(`  resident memory  at start ${megabytes(started)} MB, after the warm-up ${megabytes(before.resident)} MB, ` +
              `at the end ${megabytes(after.resident)} MB`);
  console.log(`  knowledge folder after the warm-up ${megabytes(before.disk)} MB, at the end ${megabytes(after.disk)} MB`);
  console.log(`  per session: resident +${kilobytes(residentPerSession)} KB, knowledge folder +${kilobytes(diskPerSession)} KB ` +
              `(ratio ${ratio.toFixed(2)}, goal at most ${allowedRatio})`);
  failed = !(ratio <= allowedRatio);
  if (failed) console.log(`  missed: resident growth per session is ${ratio.toFixed(2)}× the disk growth`);
} finally {
  await serve.stop();
  await fake.stop();
}
process.exit(failed ? 1 : 0);
