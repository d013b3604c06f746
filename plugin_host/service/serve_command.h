// serve: the device as a long-running service for PipeWire.
#pragma once

#include "commands.h"

namespace plugin_host {

// Runs the device for PipeWire until SIGINT or SIGTERM, answering the other commands over the
// socket under $XDG_RUNTIME_DIR; the exit status.
int RunServe(const CommonOptions& common, const ServeCommand& command, Output& output);

}  // namespace plugin_host
