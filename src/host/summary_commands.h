#pragma once
// The commands "summary.*" through which the final summary panel generates the closing document
// of a session, streamed as events of its own.

namespace korrin::host {

class CommandRegistry;
class CoreServices;
class EventHub;

void registerSummaryCommands(CommandRegistry& commands, CoreServices& services, EventHub& events);

} // namespace korrin::host
