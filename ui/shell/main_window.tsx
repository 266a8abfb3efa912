// The application module's root view. Until the main window with the session flow takes its
// place, it shows what the bridge delivers: the application's version, the front end, the active
// model service (kept current through "settings:changed"), and the help requests of the menu.

import { useEffect, useRef, useState } from "preact/hooks";
import { helpEvent } from "../page/texts";
import { invoke, listen } from "./bridge";
import { makeDragRegion } from "./desktop_shell";

interface AppInfo {
  name: string;
  version: string;
  frontEnd: string;
}

interface Settings {
  activeProvider?: string | null;
}

export function MainWindow() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [provider, setProvider] = useState<string | null>(null);
  const [helpRequests, setHelpRequests] = useState(0);
  const dragRegion = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void invoke<AppInfo>("app.info").then(setInfo);
    void invoke<Settings>("settings.get").then((settings) => setProvider(settings.activeProvider ?? null));
    const subscriptions = [
      listen<Settings>("settings:changed", (settings) => setProvider(settings.activeProvider ?? null)),
      listen(helpEvent, () => {
        setHelpRequests((count) => count + 1);
        void invoke("app.log", { level: "log", message: `${helpEvent} received` });
      }),
    ];
    // The subscriptions end once they stand, also when the view goes before they do.
    return () => subscriptions.forEach((pending) => void pending.then((unlisten) => unlisten()));
  }, []);

  useEffect(() => (dragRegion.current ? makeDragRegion(dragRegion.current) : undefined), []);

  return (
    <div class="start-view" data-testid="start-view">
      <div class="start-view__drag" ref={dragRegion} />
      <div class="start-view__title" data-testid="app-name">
        {info ? `${info.name} ${info.version}` : ""}
      </div>
      <div class="start-view__line" data-testid="front-end">
        {info?.frontEnd ?? ""}
      </div>
      <div class="start-view__line" data-testid="active-provider">
        {provider ?? ""}
      </div>
      {helpRequests > 0 && (
        <div class="start-view__help" data-testid="help-requests">
          {`${helpEvent} × ${helpRequests}`}
        </div>
      )}
    </div>
  );
}
