// The banner over the current view while the core cannot be reached (serve mode: the server was
// stopped or the network is gone). The view stays as it was; the bridge keeps trying and the
// banner goes once a request gets through.

import { useEffect, useState } from "preact/hooks";
import { type ConnectionState, onConnectionChange } from "../shell/bridge";
import { connectionLost, connectionLostHint, connectionReplaced } from "../shell/texts";

export function ConnectionBanner({ level }: { level: number }) {
  const [state, setState] = useState<ConnectionState>("connected");
  useEffect(() => onConnectionChange(setState), []);
  if (state === "connected") return null;
  return (
    <div class="connection-banner" role="alert" style={{ zIndex: level }} data-testid="connection-banner">
      <div class="connection-banner__title">{state === "lost" ? connectionLost : connectionReplaced}</div>
      {state === "lost" && <div class="connection-banner__hint">{connectionLostHint}</div>}
    </div>
  );
}
