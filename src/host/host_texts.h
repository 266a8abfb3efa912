#pragma once
// The fixed texts of the desktop host: its identity, its menu, its event and its start-up failures.

#include "core/version.h"

namespace korrin::host {

inline constexpr const char* kProductName = "Korrin";
// The build's one version (project(VERSION) in the top-level CMakeLists.txt).
using korrin::kVersion;
inline constexpr const char* kDescription = "Korrin – KI-native App für macOS";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "Korrin";
inline constexpr const char* kPagePath = "index.html";
inline constexpr const char* kEditMenuLabel = "Edit";
inline constexpr const char* kHelpMenuLabel = "Help";
inline constexpr const char* kAboutItemLabel = "About Korrin";
inline constexpr const char* kHelpItemId = "help_open";
inline constexpr const char* kHelpItemLabel = "Korrin Help";
inline constexpr const char* kHelpEvent = "menu:help";
inline constexpr const char* kThreadFailure = "unable to create thread with 8MiB stack";
inline constexpr const char* kStartFailure = "Fehler beim Starten der Korrin App";

} // namespace korrin::host
