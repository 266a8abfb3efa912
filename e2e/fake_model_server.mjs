// Runs the fake model server (tests/support/fake_model_server, docs/testing.md) as a process for
// the browser tests: its address, its script and the requests it received.
import { spawn } from "node:child_process";

// Words of the system prompts that tell the requests of a session apart.
export const prompts = {
  constructor: "analytischer Konstrukteur",
  critic: "analytischer Kritiker",
  teacher: "Lehrer-Agent",
  extraction: "Extrahiere alle atomaren Argumente",
};

// The script of a session of one cycle of one round: the critic agrees at once and the teacher
// approves with 82.5; `before` are rules tried first. Any other request is answered 500.
export function oneRoundScript(before = []) {
  return {
    replies: [
      ...before,
      { match: { system: prompts.extraction }, reply: { texts: ["[]"] } },
      { match: { system: prompts.teacher }, reply: { texts: ['{"score": 82.5, "approved": true}'] } },
      { match: { system: prompts.critic }, reply: { texts: ["Einverstanden.\nSIGNAL: [INNER_LOOP_DONE]"] } },
      { match: { system: prompts.constructor }, reply: { texts: ["Vorschlag.\nAKTUELLER LÖSUNGSSTAND:\n- Kisten\n- Transporter\nSIGNAL: [READY_FOR_REVIEW]"] } },
    ],
    default: { status: 500, body: "nicht erwartet" },
  };
}

export async function startFakeModelServer() {
  const binary = process.env.KORRIN_FAKE_SERVER;
  if (!binary) throw new Error("KORRIN_FAKE_SERVER must name the korrin-fake-model-server executable");
  const child = spawn(binary, ["--port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const url = await new Promise((resolve, reject) => {
    let stdout = "";
    const timer = setTimeout(() => reject(new Error(`the fake model server printed no address: ${stderr}`)), 10000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const match = stdout.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`the fake model server ended with ${code}: ${stderr}`)));
  });

  async function control(method, path, body) {
    const response = await fetch(`${url}${path}`, {
      method,
      headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`fake model server ${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  return {
    url,
    // Replaces the script and forgets the requests so far.
    async script(script) {
      await control("POST", "/_fake/script", script);
      await control("DELETE", "/_fake/requests");
    },
    requests: () => control("GET", "/_fake/requests"),
    async stop() {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await ended;
    },
  };
}
