// Resuming a stored session: `session.resume` makes it the live session again, running on from
// its last completed turn, or fails with the core's German reason (a resume already running, a
// missing key, a live session still running), which the caller shows.

import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../shell/bridge";
import { messageOf } from "./history_records";

// The line naming the services and models a resume would continue with, asked again whenever the
// settings change; null until the core has answered.
export function useResumeModels(): string | null {
  const [line, setLine] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    const ask = () =>
      void invoke("session.resumeModels").then(
        (models) => current && setLine(models.line),
        () => undefined,
      );
    const subscriptions = [listen("settings:changed", ask), listen("bridge:reconnected", ask)];
    ask();
    return () => {
      current = false;
      subscriptions.forEach((pending) => void pending.then((unlisten) => unlisten()));
    };
  }, []);
  return line;
}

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
