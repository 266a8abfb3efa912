// Resuming a stored session: `session.resume` makes it the live session again, running on from
// its last completed turn, or fails with the core's German reason (a resume already running, a
// missing key, a live session still running), which the caller shows.

import { invoke } from "../shell/bridge";
import { messageOf } from "./history_records";

export async function resumeSession(id: string): Promise<string | null> {
  try {
    await invoke("session.resume", { id });
    return null;
  } catch (failure) {
    const message = messageOf(failure);
    void invoke("app.log", { level: "warning", message: `[History] session.resume ${id}: ${message}` }).catch(() => undefined);
    return message;
  }
}
