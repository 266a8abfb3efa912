#pragma once
// The terminal commands of the korrin executable. Each command file adds its subcommand to the
// parser; when the user chose it, `selected` is set to what runs it and gives the exit status.

#include <functional>

namespace CLI {
class App;
}

namespace korrin::app {

using SelectedCommand = std::function<int()>;

void addAskCommand(CLI::App& app, SelectedCommand& selected);
void addConfigCommand(CLI::App& app, SelectedCommand& selected);
void addHistoryCommand(CLI::App& app, SelectedCommand& selected);
void addKbCommand(CLI::App& app, SelectedCommand& selected);
void addModelCommand(CLI::App& app, SelectedCommand& selected);
void addServeCommand(CLI::App& app, SelectedCommand& selected);
void addTeamCommand(CLI::App& app, SelectedCommand& selected);
void addTestConnectionCommand(CLI::App& app, SelectedCommand& selected);

} // namespace korrin::app
