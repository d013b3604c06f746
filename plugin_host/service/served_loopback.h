// The loopback through a running service: the service sets its device up, and this process
// plays into the service's sink and records its source through PipeWire.
#pragma once

#include "commands.h"
#include "service_protocol.h"

namespace plugin_host {

// The command's exit status, its report or its error printed as in process.
int RunServedLoopback(ServiceConnection& service, const LoopbackCommand& command, Output& output);

}  // namespace plugin_host
