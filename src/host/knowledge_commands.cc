#include "host/knowledge_commands.h"

#include "host/command_registry.h"
#include "host/core_services.h"

namespace korrin::host {

void registerKnowledgeCommands(CommandRegistry&, CoreServices&) {}

} // namespace korrin::host
