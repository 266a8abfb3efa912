// Whether the active service can be used as it is set up: the first screen leads a user whose
// service still needs a key to the settings.

// What the page knows of a service's entry: whether a key is stored or comes from the environment.
export interface KeyState {
  keySet?: boolean;
  keyFromEnvironment?: boolean;
}

export interface KeySettings {
  activeProvider?: string | null;
  providerConfigs?: Record<string, KeyState | null> | null;
}

// The active service when it cannot be used because it needs a key and has none (Ollama needs
// none); null when it can be used, or while the settings are not known yet.
export function serviceMissingKey(settings: KeySettings | null): string | null {
  if (!settings) return null;
  const service = settings.activeProvider ?? "Claude";
  if (service === "Ollama") return null;
  const entry = settings.providerConfigs?.[service];
  return entry?.keySet === true || entry?.keyFromEnvironment === true ? null : service;
}
