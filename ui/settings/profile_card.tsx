// One row of the profile list: emoji, name and description, the badge of the agent that uses the
// profile, and for a custom profile the button that opens its form. A click elsewhere on the card
// does nothing.

import type { AgentProfile, ProfilesState } from "./profile_records";
import { agentABadge, agentBBadge, editButton } from "./profile_texts";

// "Agent A" when Agent A uses the profile (Agent B too, perhaps), else "Agent B" when B does.
function badgeOf(profile: AgentProfile, state: ProfilesState): string | null {
  if (profile.id === state.agentAProfileId) return agentABadge;
  if (profile.id === state.agentBProfileId) return agentBBadge;
  return null;
}

interface ProfileCardProps {
  profile: AgentProfile;
  state: ProfilesState;
  // Custom profiles only.
  onEdit?: () => void;
}

export function ProfileCard({ profile, state, onEdit }: ProfileCardProps) {
  const badge = badgeOf(profile, state);
  return (
    <div class={badge ? "profile-card profile-card--chosen" : "profile-card"} data-testid="profile-card" data-profile-id={profile.id}>
      <span class="profile-card__emoji">{profile.emoji}</span>
      <div class="profile-card__text">
        <div class="profile-card__name">{profile.name}</div>
        <div class="profile-card__description">{profile.description}</div>
      </div>
      {badge && (
        <span class="profile-card__badge" data-testid="profile-badge">
          {badge}
        </span>
      )}
      {!profile.isBuiltin && onEdit && (
        <button type="button" class="profile-card__edit" onClick={onEdit}>
          {editButton}
        </button>
      )}
    </div>
  );
}
