// The tab "Team": where finished sessions are shared with a team (a PostgreSQL server), under which
// name, whether they are shared and whether the team's knowledge is used, the password (kept by
// the core like an API key: the page learns only whether one is stored), the connection test and
// a line on the connection as the core sees it now.

import { useEffect, useState } from "preact/hooks";
import { invoke } from "../shell/bridge";
import type { TeamStatus } from "../shell/bridge_contract";
import { fillText } from "../shell/session_labels";
import { unknownError } from "../shell/texts";
import { Field, TextInput } from "./settings_fields";
import { type KeyEdit, type PageSettings, type TeamStoreEntry, teamStoreOf } from "./settings_record";
import { TestRow, type TestState } from "./settings_tabs";
import {
  keyStoredPlaceholder,
  teamAddressLabel,
  teamAddressPlaceholder,
  teamConnected,
  teamExplanation,
  teamNameLabel,
  teamNamePlaceholder,
  teamNotConnected,
  teamPasswordLabel,
  teamPasswordNote,
  teamPasswordPlaceholder,
  teamShareText,
  teamKnowledgeText,
  teamSharingLabel,
} from "./texts";

interface TeamTabProps {
  working: PageSettings;
  password: KeyEdit | undefined;
  onEdit: (changes: TeamStoreEntry) => void;
  onPassword: (edit: KeyEdit) => void;
}

// One line on the connection: connected with the counts, or why not; the warning beside it.
export function statusLine(status: TeamStatus): string {
  if (status.connected)
    return fillText(teamConnected, {
      server: status.server,
      sessionsShared: status.sessionsShared,
      uploadsWaiting: status.uploadsWaiting,
    });
  return fillText(teamNotConnected, { error: status.error ?? unknownError });
}

function StatusLines({ status }: { status: TeamStatus }) {
  return (
    <>
      <span class={`settings-test__result settings-test__result--${status.connected ? "ok" : "error"}`} data-testid="team-status">
        {statusLine(status)}
      </span>
      {status.warning && (
        <span class="settings-note settings-note--warning" data-testid="team-warning">
          {status.warning}
        </span>
      )}
    </>
  );
}

export function TeamTab({ working, password, onEdit, onPassword }: TeamTabProps) {
  const store = teamStoreOf(working);
  const url = store.url ?? "";
  // The status as the core sees it with the stored settings; a test replaces it.
  const [status, setStatus] = useState<TeamStatus | null>(null);
  const [test, setTest] = useState<TestState>({ state: "idle", text: "" });

  useEffect(() => {
    let open = true;
    invoke("team.status").then(
      (answer) => open && answer.configured && setStatus(answer),
      (error: unknown) => console.warn("[Team] the status could not be read:", error instanceof Error ? error.message : error),
    );
    return () => {
      open = false;
    };
  }, []);

  const runTest = async () => {
    setTest({ state: "loading", text: "" });
    try {
      const typed = password?.typed.trim() ?? "";
      const answer = await invoke("team.test", { url, displayName: store.displayName ?? "", ...(typed !== "" ? { password: typed } : {}) });
      setStatus(answer);
      setTest({ state: "idle", text: "" });
    } catch (error) {
      setTest({ state: "error", text: (error instanceof Error ? error.message : String(error)) || unknownError });
    }
  };

  const passwordStored = store.hasPassword === true && !password?.removed;
  return (
    <div class="settings-tab" data-testid="tab-team">
      <p class="settings-explanation">{teamExplanation}</p>
      <Field label={teamAddressLabel}>
        <TextInput value={url} placeholder={teamAddressPlaceholder} onInput={(value) => onEdit({ url: value })} testId="team-url" />
      </Field>
      <Field label={teamNameLabel}>
        <TextInput
          value={store.displayName ?? ""}
          placeholder={teamNamePlaceholder}
          onInput={(value) => onEdit({ displayName: value })}
          testId="team-name"
        />
      </Field>
      <Field label={teamPasswordLabel}>
        <TextInput
          type="password"
          value={password?.typed ?? ""}
          placeholder={passwordStored ? keyStoredPlaceholder : teamPasswordPlaceholder}
          onInput={(typed) => onPassword({ typed, removed: password?.removed ?? false })}
          testId="team-password"
        />
        <span class="settings-note">{teamPasswordNote}</span>
      </Field>
      <Field label={teamSharingLabel} group>
        <label class="settings-check">
          <input
            type="checkbox"
            checked={store.share !== false}
            onChange={(event) => onEdit({ share: (event.currentTarget as HTMLInputElement).checked })}
            data-testid="team-share"
          />
          {teamShareText}
        </label>
        <label class="settings-check">
          <input
            type="checkbox"
            checked={store.useTeamKnowledge !== false}
            onChange={(event) => onEdit({ useTeamKnowledge: (event.currentTarget as HTMLInputElement).checked })}
            data-testid="team-knowledge"
          />
          {teamKnowledgeText}
        </label>
      </Field>
      <TestRow test={test} disabled={test.state === "loading" || url.trim() === ""} noKey={false} onTest={() => void runTest()} />
      {status && <StatusLines status={status} />}
    </div>
  );
}
