// The page's copy of the live session, kept current by the core's "session:patch" events.
//
// A streamed chunk must cost the same however long the session is, so the copy has two layers:
// the session's structure (status, counters, the list of messages, teacher feedback), replaced by
// every snapshot and watched by the window; and one `MessageEntry` per message holding what its
// bubble shows, changed in place by an append and watched only by that bubble. An append touches
// one entry and calls its bubble and the growth watchers (the scrolling columns), nothing else.
// Within the entry, the body is kept cut into blocks (`ReplyBlocks`), so a chunk changes only the
// last of them and the bubble lays out only that one again.

import { ReplyBlocks, sharedStart } from "./reply_blocks";
import type { AgentMessage, AppendPatch, Session, SessionPatch, SnapshotPatch } from "./session_types";

type Listener = () => void;

function notify(listeners: Set<Listener>): void {
  for (const listener of [...listeners]) listener();
}

export class MessageEntry {
  readonly id: string;
  readonly agent: string;
  readonly cycle: number;
  readonly round: number;
  text = "";
  body = "";
  signal: string | null = null;
  signalLabel: string | null = null;
  // The body as the bubble draws it.
  readonly blocks = new ReplyBlocks();
  // Rises with every change, so a view can tell that it has to draw again.
  version = 0;
  private readonly listeners = new Set<Listener>();

  constructor(message: AgentMessage) {
    this.id = message.id;
    this.agent = message.agent;
    this.cycle = message.cycle;
    this.round = message.round;
    this.assign(message);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Takes a snapshot's record; tells the bubble only when something it shows changed.
  assign(message: AgentMessage): void {
    if (
      message.text === this.text &&
      message.body === this.body &&
      message.signal === this.signal &&
      message.signalLabel === this.signalLabel
    )
      return;
    this.text = message.text;
    const keep = sharedStart(this.body, message.body);
    this.blocks.update(message.body, keep, message.body.slice(keep));
    this.body = message.body;
    this.signal = message.signal;
    this.signalLabel = message.signalLabel;
    this.changed();
  }

  append(patch: AppendPatch): void {
    this.text += patch.text;
    const keep = Math.min(patch.bodyFrom, this.body.length);
    this.body = keep === this.body.length ? this.body + patch.bodyTail : this.body.slice(0, keep) + patch.bodyTail;
    this.blocks.update(this.body, keep, patch.bodyTail);
    this.signal = patch.signal;
    this.signalLabel = patch.signalLabel;
    this.changed();
  }

  private changed(): void {
    this.version++;
    notify(this.listeners);
  }
}

// The session's structure: the record without the growing parts of its messages.
export interface SessionShape extends Omit<Session, "messages"> {
  messages: readonly MessageEntry[];
}

export interface LiveState {
  session: SessionShape | null;
  extensionPending: boolean;
}

export class LiveSession {
  private current: LiveState = { session: null, extensionPending: false };
  private entries = new Map<string, MessageEntry>();
  // The seq of the last patch applied; null until the first snapshot arrived.
  private seq: number | null = null;
  // Patches that came while no snapshot was in hand; applied after it, by seq.
  private waiting: SessionPatch[] = [];
  private readonly listeners = new Set<Listener>();
  private readonly growthListeners = new Set<Listener>();
  private resyncing = false;

  // `requestSnapshot` asks the core for the whole state again (after a gap in the patches).
  constructor(private readonly requestSnapshot: () => Promise<SnapshotPatch>) {}

  get state(): LiveState {
    return this.current;
  }

  // Called on every structural change (snapshots).
  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Called on every change of the session, chunks included (the columns follow the text).
  subscribeGrowth(listener: Listener): () => void {
    this.growthListeners.add(listener);
    return () => this.growthListeners.delete(listener);
  }

  // Takes one "session:patch" event.
  receive(patch: SessionPatch): void {
    if (this.seq === null || this.resyncing) {
      this.waiting.push(patch);
      return;
    }
    if (patch.seq <= this.seq) return;
    if (patch.seq !== this.seq + 1) {
      // A patch was missed: only a snapshot can tell what it changed.
      this.waiting.push(patch);
      void this.resync();
      return;
    }
    this.apply(patch);
  }

  // Asks the core for the whole state and applies it with the patches that came meanwhile.
  async resync(): Promise<void> {
    if (this.resyncing) return;
    this.resyncing = true;
    try {
      const snapshot = await this.requestSnapshot();
      this.resyncing = false;
      this.seq = null;
      this.takeSnapshot(snapshot);
    } finally {
      this.resyncing = false;
    }
  }

  // A snapshot answered by `session.snapshot`: it stands for every patch up to its seq.
  takeSnapshot(snapshot: SnapshotPatch): void {
    if (this.seq === null || snapshot.seq > this.seq) this.apply(snapshot);
    const waiting = this.waiting.sort((a, b) => a.seq - b.seq);
    this.waiting = [];
    for (const patch of waiting) this.receive(patch);
  }

  private apply(patch: SessionPatch): void {
    if (patch.op === "append") {
      const entry = this.entries.get(patch.messageId);
      if (!entry) {
        // An append for a message this page never saw: the snapshot will have it.
        this.waiting.push(patch);
        void this.resync();
        return;
      }
      this.seq = patch.seq;
      entry.append(patch);
      notify(this.growthListeners);
      return;
    }
    this.seq = patch.seq;
    const session = patch.session;
    const entries = new Map<string, MessageEntry>();
    let shape: SessionShape | null = null;
    if (session) {
      const messages = session.messages.map((message) => {
        const entry = this.entries.get(message.id) ?? new MessageEntry(message);
        entry.assign(message);
        entries.set(message.id, entry);
        return entry;
      });
      shape = { ...session, messages };
    }
    this.entries = entries;
    this.current = { session: shape, extensionPending: patch.extensionPending };
    notify(this.listeners);
    notify(this.growthListeners);
  }
}
