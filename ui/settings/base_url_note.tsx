// The note under the "Basis-URL" field while it is typed: why the core would refuse the address,
// or that the key would travel unencrypted to another machine. The core words both (the same
// rule refuses the address at "Speichern" and warns in `korrin config set`).

import { useEffect, useState } from "preact/hooks";
import { invoke } from "../shell/bridge";
import type { BaseUrlNotes } from "../shell/bridge_contract";

export function BaseUrlNote({ provider, baseUrl, hasKey }: { provider: string; baseUrl: string; hasKey: boolean }) {
  const [notes, setNotes] = useState<BaseUrlNotes>({ refusal: null, warning: null });
  useEffect(() => {
    let current = true;
    if (baseUrl === "") {
      setNotes({ refusal: null, warning: null });
      return;
    }
    invoke("settings.checkBaseUrl", { service: provider, baseUrl, hasKey }).then(
      (answer) => current && setNotes(answer),
      (error: unknown) => console.warn("[Settings] checking the address failed:", error),
    );
    return () => {
      current = false;
    };
  }, [provider, baseUrl, hasKey]);

  const text = notes.refusal ?? notes.warning;
  if (!text) return null;
  return (
    <span class={`settings-address-note settings-address-note--${notes.refusal ? "refusal" : "warning"}`} role="status" data-testid="base-url-note">
      {text}
    </span>
  );
}
