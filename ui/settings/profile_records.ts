// The agent profiles as the core sends them ("profiles.list", "profiles:changed") and the writes
// of the editor. Every write goes to the core's profile store at once.

import { invoke } from "../shell/bridge";
import type { CommandArgs } from "../shell/bridge_contract";
import type { AgentProfile, ProfilesState } from "../shell/bridge_contract";

export type { AgentProfile, ProfilesState };

export type Agent = "A" | "B";

export const profilesCommand = "profiles.list";
export const profilesEvent = "profiles:changed";

export function findProfile(state: ProfilesState, id: string): AgentProfile | undefined {
  return state.profiles.find((profile) => profile.id === id);
}

function logFailure(what: string, error: unknown): void {
  const message = error instanceof Error ? error.message : String(error);
  console.error(what, error);
  void invoke("app.log", { level: "error", message: `${what}: ${message}` }).catch(() => undefined);
}

// Sends the latest value of one field to the core, one request at a time: requests of a browser
// may overtake each other on their way, so the value typed last must also be the one sent last.
// A value that a newer one replaces before it is sent is skipped. It outlives the views, so the
// last keystroke is stored even when the panel closes at once.
export class LatestValueSender<T> {
  private pending: { value: T } | null = null;
  private sending = false;

  constructor(
    private readonly what: string,
    private readonly send: (value: T) => Promise<unknown>,
  ) {}

  // Whether a value is still on its way (the core's copy may be older than the field's).
  get busy(): boolean {
    return this.sending || this.pending !== null;
  }

  push(value: T): void {
    this.pending = { value };
    if (!this.sending) void this.drain();
  }

  private async drain(): Promise<void> {
    this.sending = true;
    while (this.pending) {
      const { value } = this.pending;
      this.pending = null;
      try {
        await this.send(value);
      } catch (error) {
        logFailure(this.what, error);
      }
    }
    this.sending = false;
  }
}

function senders(command: "profiles.rename" | "profiles.select", member: "name" | "id"): Record<Agent, LatestValueSender<string>> {
  const make = (agent: Agent) => new LatestValueSender<string>(command, (value) => invoke(command, { agent, [member]: value } as CommandArgs<"profiles.rename"> & CommandArgs<"profiles.select">));
  return { A: make("A"), B: make("B") };
}

export const nameSenders = senders("profiles.rename", "name");
export const choiceSenders = senders("profiles.select", "id");

// The profile form's working copy: the stored profile edited, or the core's template. Members of
// newer versions that the record carries go back to the core as they came.
export type ProfileDraft = Omit<AgentProfile, "id" | "isBuiltin"> & Partial<Pick<AgentProfile, "id" | "isBuiltin">>;

export function loadTemplate(): Promise<ProfileDraft> {
  return invoke("profiles.template");
}

export function addProfile(draft: ProfileDraft): Promise<unknown> {
  return invoke("profiles.add", { profile: draft });
}

export function updateProfile(id: string, draft: ProfileDraft): Promise<unknown> {
  return invoke("profiles.update", { id, changes: draft });
}

export function deleteProfile(id: string): Promise<unknown> {
  return invoke("profiles.delete", { id });
}
