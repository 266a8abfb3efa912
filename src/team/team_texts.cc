// Placeholder while the team store is being built.
