// The page's one way to the core: invoke(command, args) for requests and listen(event, callback)
// for events. In the desktop window requests go through WebKit's message handler "korrin" and
// events arrive through window.__korrinEvent; in a browser (`korrin serve`) requests are
// POST /api/invoke and events a server-sent event stream. Commands and events are typed by the
// bridge's declaration (src/host/bridge_contract.json, generated into ./bridge_contract).

import type { CommandArgs, CommandName, CommandResult, EventName, EventPayload } from "./bridge_contract";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

interface BridgeResponse {
  id: Json;
  ok: boolean;
  result?: unknown;
  error?: { name: string; message: string };
}

interface EventMessage {
  event: string;
  payload: unknown;
}

interface WebKitHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { korrin?: WebKitHandler } };
    __korrinEvent?: (message: EventMessage) => void;
  }
}

type Callback = (payload: unknown) => void;

const listeners = new Map<string, Set<Callback>>();
let nextId = 1;

function desktopHandler(): WebKitHandler | undefined {
  return window.webkit?.messageHandlers?.korrin;
}

// The token of serve mode: in the address the page was opened with, and kept for this tab so a
// reload still works after the address has been cleaned.
function serveToken(): string {
  const key = "korrin-token";
  const fromAddress = new URLSearchParams(window.location.search).get("token");
  if (fromAddress) {
    sessionStorage.setItem(key, fromAddress);
    const clean = new URL(window.location.href);
    clean.searchParams.delete("token");
    history.replaceState(null, "", clean.pathname + clean.search + clean.hash);
    return fromAddress;
  }
  return sessionStorage.getItem(key) ?? "";
}

const token = desktopHandler() ? "" : serveToken();

function dispatch(message: EventMessage): void {
  const callbacks = listeners.get(message.event);
  if (!callbacks) return;
  for (const callback of [...callbacks]) callback(message.payload);
}

function errorFrom(failure: { name: string; message: string }): Error {
  const error = new Error(failure.message);
  error.name = failure.name;
  return error;
}

function readResponse(text: string): unknown {
  const response = JSON.parse(text) as BridgeResponse;
  if (response.ok) return response.result ?? null;
  throw errorFrom(response.error ?? { name: "Error", message: "bridge: response without an error text" });
}

// The arguments of a command, which may be left out when it needs none.
type ArgsParameter<C extends CommandName> = {} extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

// Sends a command to the core. Resolves with its result; rejects with an Error whose message is
// the core's error text (name "AbortError" for a cancelled operation).
export async function invoke<C extends CommandName>(command: C, ...[args]: ArgsParameter<C>): Promise<CommandResult<C>> {
  const request = JSON.stringify({ id: nextId++, command, args: args ?? {} });
  const handler = desktopHandler();
  if (handler) {
    const answer = await handler.postMessage(request);
    return readResponse(String(answer)) as CommandResult<C>;
  }
  const text = await post(request);
  return readResponse(text) as CommandResult<C>;
}

// --- serve mode: the connection to `korrin serve` ---------------------------------------------
// A stopped server (or a lost network) is not a fault of the page: the request fails with a
// ConnectionError, which the page's error traps leave to the connection banner, and the page
// tries again until the server answers. A server that answers 403 to this page's token is a new
// run of `korrin serve` (a new token for every run): only its new address helps.

export type ConnectionState = "connected" | "lost" | "replaced";

const connectionErrorName = "ConnectionError";
const retryMs = 2000;
let connection: ConnectionState = "connected";
const connectionListeners = new Set<(state: ConnectionState) => void>();
let retryTimer: ReturnType<typeof setTimeout> | undefined;

export function isConnectionError(error: unknown): boolean {
  return error instanceof Error && error.name === connectionErrorName;
}

function connectionError(message: string): Error {
  const error = new Error(message);
  error.name = connectionErrorName;
  return error;
}

function setConnection(state: ConnectionState): void {
  if (connection === state || connection === "replaced") return;
  const wasLost = connection === "lost";
  connection = state;
  for (const listener of [...connectionListeners]) listener(state);
  if (state === "lost") scheduleRetry();
  if (state === "connected" && wasLost) {
    // Events may have been missed meanwhile; the views ask anew.
    reopenEvents();
    dispatch({ event: "bridge:reconnected", payload: null });
  }
}

// Calls back with every change of the connection; returns the function that ends it.
export function onConnectionChange(listener: (state: ConnectionState) => void): () => void {
  connectionListeners.add(listener);
  return () => connectionListeners.delete(listener);
}

function scheduleRetry(): void {
  if (retryTimer !== undefined) return;
  retryTimer = setTimeout(() => {
    retryTimer = undefined;
    if (connection !== "lost") return;
    post(JSON.stringify({ id: nextId++, command: "app.info", args: {} })).then(
      () => undefined,
      () => scheduleRetry(),
    );
  }, retryMs);
}

async function post(request: string): Promise<string> {
  let response: Response;
  try {
    response = await fetch("/api/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Korrin-Token": token },
      body: request,
    });
  } catch (failure) {
    setConnection("lost");
    throw connectionError(`bridge: Korrin is not reachable (${failure instanceof Error ? failure.message : String(failure)})`);
  }
  if (response.status === 403) {
    setConnection("replaced");
    throw connectionError("bridge: 403 this page's token is not valid for the running Korrin");
  }
  const text = await response.text();
  setConnection("connected");
  if (!text.startsWith("{")) throw new Error(`bridge: ${response.status} ${text.trim()}`);
  return text;
}

let eventSource: EventSource | undefined;

function attachEvents(): void {
  if (desktopHandler()) {
    window.__korrinEvent = dispatch;
    return;
  }
  if (eventSource) return;
  openEvents();
}

function openEvents(): void {
  const source = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
  eventSource = source;
  let opened = false;
  source.onopen = () => {
    // After a lost connection the page may have missed events; it hears so and can ask anew.
    if (opened && connection === "connected") dispatch({ event: "bridge:reconnected", payload: null });
    opened = true;
    setConnection("connected");
  };
  // The browser retries a dropped stream by itself; the banner shows meanwhile. A stream it gave
  // up on is opened anew once a request gets through again.
  source.onerror = () => setConnection("lost");
  source.onmessage = (event: MessageEvent<string>) => dispatch(JSON.parse(event.data) as EventMessage);
}

function reopenEvents(): void {
  if (eventSource?.readyState !== EventSource.CLOSED) return;
  eventSource.close();
  openEvents();
}

// Subscribes to an event of the core ("menu:help", "session:patch", ...). Resolves, once the
// subscription stands, with the function that ends it.
export async function listen<E extends EventName>(event: E, callback: (payload: EventPayload<E>) => void): Promise<() => void> {
  attachEvents();
  const entry = callback as Callback;
  let callbacks = listeners.get(event);
  if (!callbacks) {
    callbacks = new Set();
    listeners.set(event, callbacks);
  }
  callbacks.add(entry);
  return () => {
    listeners.get(event)?.delete(entry);
  };
}

export function isDesktop(): boolean {
  return desktopHandler() !== undefined;
}
