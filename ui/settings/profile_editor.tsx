// The tab "Agenten-Profile" of the settings panel: which profile and name each agent uses, and the
// custom profiles. It changes the profile store at once, whatever the panel then saves.

export function ProfileEditor() {
  return <div data-testid="profile-editor" />;
}
