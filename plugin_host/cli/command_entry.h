// The one door between the program and its commands. The commands, with every library they
// need, are a module of their own (plugin-host-commands.so beside the program) that the program
// opens only once it has a command to run: --version, help and a bad command line start without
// loading any of it.
#pragma once

#include <iosfwd>

#include "commands.h"

namespace plugin_host {

// A command line as parsed.
struct CommandRequest {
  CommonOptions common;
  bool json = false;  // the result, warnings and errors as JSON
  Command command;
};

// The module's entry: runs the command, through the running service where one runs for the
// bundle, and returns the exit status; every error is reported on err.
using RunCommandFunction = int (*)(const CommandRequest& request, std::ostream& out,
                                   std::ostream& err);
constexpr const char* kRunCommandName = "PluginHostRunCommand";
constexpr const char* kCommandModuleName = "plugin-host-commands.so";

}  // namespace plugin_host
