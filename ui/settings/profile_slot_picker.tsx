// The two boxes of Agent A and Agent B: the name under which each speaks in the dialogue and the
// profile it uses. A keystroke in the name and a change of the profile are stored at once.

import { useEffect, useRef, useState } from "preact/hooks";
import {
  choiceSenders,
  findProfile,
  nameSenders,
  type Agent,
  type LatestValueSender,
  type ProfilesState,
} from "./profile_records";
import { agentATitle, agentBTitle, dialogueNameLabel, dialogueNamePlaceholder, profileLabel } from "./profile_texts";

const titles: Record<Agent, string> = { A: agentATitle, B: agentBTitle };

// The field's own value while its writes are under way; the core's value otherwise, so a change
// made elsewhere shows, but an older echo of this field's own writes never replaces what was typed.
function useFieldValue(stored: string, sender: LatestValueSender<string>, typing?: { current: boolean }) {
  const [value, setValue] = useState(stored);
  useEffect(() => {
    if (!typing?.current && !sender.busy) setValue(stored);
  }, [stored]);
  return [value, setValue] as const;
}

function AgentSlot({ agent, state }: { agent: Agent; state: ProfilesState }) {
  const nameSender = nameSenders[agent];
  const choiceSender = choiceSenders[agent];
  const typing = useRef(false);
  const [name, setName] = useFieldValue(agent === "A" ? state.agentAName : state.agentBName, nameSender, typing);
  const [choice, setChoice] = useFieldValue(agent === "A" ? state.agentAProfileId : state.agentBProfileId, choiceSender);
  const selected = findProfile(state, choice);

  return (
    <div class={`profile-slot profile-slot--${agent.toLowerCase()}`} data-testid={`agent-slot-${agent}`}>
      <div class="profile-slot__title">{titles[agent]}</div>
      <label class="profile-field">
        <span class="settings-field__label">{dialogueNameLabel}</span>
        <input
          type="text"
          class="settings-input profile-slot__name"
          value={name}
          placeholder={dialogueNamePlaceholder}
          autocomplete="off"
          onFocus={() => (typing.current = true)}
          onBlur={() => (typing.current = false)}
          onInput={(event) => {
            const value = event.currentTarget.value;
            setName(value);
            nameSender.push(value);
          }}
        />
      </label>
      <label class="profile-field">
        <span class="settings-field__label">{profileLabel}</span>
        <select
          class="settings-input profile-slot__choice"
          value={choice}
          onChange={(event) => {
            const value = event.currentTarget.value;
            setChoice(value);
            choiceSender.push(value);
          }}
        >
          {state.profiles.map((profile) => (
            <option key={profile.id} value={profile.id}>{`${profile.emoji} ${profile.name}`}</option>
          ))}
        </select>
      </label>
      {selected && (
        <div class="profile-slot__description" data-testid="slot-description">
          {selected.description}
        </div>
      )}
    </div>
  );
}

export function AgentSlotPicker({ state }: { state: ProfilesState }) {
  return (
    <div class="profile-slots">
      <AgentSlot agent="A" state={state} />
      <AgentSlot agent="B" state={state} />
    </div>
  );
}
