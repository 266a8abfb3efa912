#pragma once
// The commands "knowledge.*" through which the knowledge base browser reads what Korrin has
// learned across sessions.

namespace korrin::host {

class CommandRegistry;
class CoreServices;

void registerKnowledgeCommands(CommandRegistry& commands, CoreServices& services);

} // namespace korrin::host
