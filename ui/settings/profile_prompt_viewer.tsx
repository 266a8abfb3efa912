// The prompts of a built-in profile, read only: one tab per agent role.

import { useState } from "preact/hooks";
import { fillText } from "../shell/session_labels";
import type { Agent, AgentProfile } from "./profile_records";
import { closeButton, viewerMaxTokensTemplate, viewerTabA, viewerTabB, viewerTemperatureTemplate } from "./profile_texts";

const tabs: [Agent, string][] = [
  ["A", viewerTabA],
  ["B", viewerTabB],
];

export function PromptViewer({ profile, onClose }: { profile: AgentProfile; onClose: () => void }) {
  const [tab, setTab] = useState<Agent>("A");
  const prompt = tab === "A" ? profile.systemPromptA : profile.systemPromptB;
  return (
    <div class="prompt-viewer" data-testid="prompt-viewer">
      <div class="prompt-viewer__header">
        <span class="prompt-viewer__emoji">{profile.emoji}</span>
        <div class="prompt-viewer__text">
          <div class="prompt-viewer__name">{profile.name}</div>
          <div class="prompt-viewer__description">{profile.description}</div>
        </div>
        <div class="prompt-viewer__values">
          <span>{fillText(viewerTemperatureTemplate, { temperature: profile.temperature ?? "–" })}</span>
          <span>{fillText(viewerMaxTokensTemplate, { maxTokens: profile.maxTokens ?? "–" })}</span>
        </div>
      </div>
      <div class="prompt-viewer__tabs" role="tablist">
        {tabs.map(([agent, label]) => (
          <button
            key={agent}
            type="button"
            role="tab"
            aria-selected={tab === agent}
            class={tab === agent ? "prompt-viewer__tab prompt-viewer__tab--active" : "prompt-viewer__tab"}
            onClick={() => setTab(agent)}
          >
            {label}
          </button>
        ))}
      </div>
      <textarea class="prompt-viewer__prompt" rows={12} readOnly value={prompt ?? ""} data-testid="prompt-text" />
      <div class="profile-form__footer">
        <span class="profile-form__actions">
          <button type="button" class="profile-button" onClick={onClose}>
            {closeButton}
          </button>
        </span>
      </div>
    </div>
  );
}
