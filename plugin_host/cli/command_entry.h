// The one door between the program and its commands. The commands, with every library they
// need, are a module of their own (plugin-host-commands.so beside the program) that the program
// opens only once it has a command to run: --version, help and a bad command line start without
// loading any of it.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "command_common.h"
#include "loopback_job.h"

namespace plugin_host {

// A command line as parsed.
struct CommandRequest {
  std::string command;  // list, get, set, watch, loopback or serve
  CommonOptions common;
  bool json = false;
  std::string object, selector, value, scope;  // get and set
  double waitSeconds = 1.0;                    // set
  std::optional<double> watchSeconds;          // watch
  LoopbackOptions loopback;
  UInt32 serveBufferFrames = 512;
};

// The module's entry: runs the command (through a running service where there is one) and
// returns the exit status; every error is reported on err.
using RunCommandFunction = int (*)(const CommandRequest& request, std::ostream& out,
                                   std::ostream& err);
constexpr const char* kRunCommandName = "PluginHostRunCommand";
constexpr const char* kCommandModuleName = "plugin-host-commands.so";

}  // namespace plugin_host
