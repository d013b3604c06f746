// The commands' module: where each command runs is decided here, once, for every command.
#include "command_entry.h"

#include <unistd.h>

#include <ostream>

#include "bundle_loader.h"
#if ZENTAVO_SERVICE
#include "serve_command.h"
#include "served_loopback.h"
#include "service_protocol.h"
#endif

namespace plugin_host {
namespace {

#if ZENTAVO_SERVICE
// The command carried out in the running service; the loopback plays and records here, through
// the service's nodes.
int RunServed(ServiceConnection& service, const Command& command, Output& output) {
  if (const auto* loopback = std::get_if<LoopbackCommand>(&command))
    return RunServedLoopback(service, *loopback, output);
  return service.Run(command, output, STDIN_FILENO);
}
#endif

int Run(const CommandRequest& request, Output& output) {
  const Command& command = request.command;
#if ZENTAVO_SERVICE
  if (const auto* serve = std::get_if<ServeCommand>(&command))
    return RunServe(request.common, *serve, output);
  // With a service running for the bundle, the command acts on its device.
  auto service = ServiceConnection::Connect(request.common);
  if (!service) {
    output.Error(service.error());
    return 1;
  }
  if (*service) return RunServed(**service, command, output);
#endif
  if (CommandRuns(command) == Runs::kInServiceOnly) {
    output.Error("no service runs for this bundle");
    return 1;
  }
  const auto session = OpenSession(request.common, output);
  return RunInProcess(*session, command, output, STDIN_FILENO);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PluginHostRunCommand(
    const CommandRequest& request, std::ostream& out, std::ostream& err) {
  Output output(request.json, out, err);
  try {
    return Run(request, output);
  } catch (const LoadError& error) {
    output.Error(error.what());
    return 3;
  } catch (const std::exception& error) {
    output.Error(error.what());
    return 1;
  }
}

}  // namespace plugin_host
