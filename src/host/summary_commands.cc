#include "host/summary_commands.h"

#include "host/command_registry.h"
#include "host/core_services.h"
#include "host/event_hub.h"

namespace korrin::host {

void registerSummaryCommands(CommandRegistry&, CoreServices&, EventHub&) {}

} // namespace korrin::host
