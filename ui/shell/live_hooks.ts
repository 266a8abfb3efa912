// Preact hooks over the page's stores: each view re-renders when, and only when, what it reads
// changes.

import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "./bridge";
import { LiveSession, type LiveState, type MessageEntry } from "./live_session";
import type { CommandArgs, CommandName, CommandResult, EventName, EventPayload } from "./bridge_contract";

// Creates the page's copy of the live session and keeps it attached to the core: it listens to
// "session:patch" first and then asks for a snapshot, so no change falls between the two; after a
// lost event stream it asks again. Returns the function that detaches it.
export function attachLiveSession(): { live: LiveSession; detach: () => void } {
  const live = new LiveSession(() => invoke("session.snapshot"));
  const subscriptions = [
    listen("session:patch", (patch) => live.receive(patch)),
    listen("bridge:reconnected", () => void live.resync()),
  ];
  void Promise.all(subscriptions).then(() => live.resync());
  return {
    live,
    detach: () => subscriptions.forEach((pending) => void pending.then((unlisten) => unlisten())),
  };
}

export function useLiveState(live: LiveSession): LiveState {
  const [state, setState] = useState(live.state);
  useEffect(() => {
    setState(live.state);
    return live.subscribe(() => setState(live.state));
  }, [live]);
  return state;
}

// Re-renders the calling bubble whenever its message changes; returns the change count.
export function useMessageVersion(entry: MessageEntry): number {
  const [version, setVersion] = useState(entry.version);
  useEffect(() => {
    setVersion(entry.version);
    return entry.subscribe(() => setVersion(entry.version));
  }, [entry]);
  return version;
}

// The value of an event, starting from what a command answers; follows the event at once. A
// command that fails goes to `onFailure`; without one the failure stays unhandled (the page's
// error screen), for values without which the window cannot be drawn.
// The commands that need no arguments.
type PlainCommand = { [C in CommandName]: {} extends CommandArgs<C> ? C : never }[CommandName];

export function useCoreValue<C extends PlainCommand, E extends EventName>(
  command: C,
  event: E,
  onFailure?: (error: unknown) => void,
): CommandResult<C> | EventPayload<E> | null {
  const [value, setValue] = useState<CommandResult<C> | EventPayload<E> | null>(null);
  const failed = useRef(onFailure);
  failed.current = onFailure;
  useEffect(() => {
    const handled = failed.current !== undefined;
    let heard = false;
    const subscription = listen(event, (next) => {
      heard = true;
      setValue(next);
    });
    void subscription.then(() =>
      (invoke as (name: C) => Promise<CommandResult<C>>)(command).then(
        (first) => {
          // An event that came first is newer than the answer.
          if (!heard) setValue(first);
        },
        handled ? (error: unknown) => failed.current?.(error) : undefined,
      ),
    );
    return () => void subscription.then((unlisten) => unlisten());
  }, [command, event]);
  return value;
}
