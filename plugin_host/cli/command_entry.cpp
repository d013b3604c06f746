#include "command_entry.h"

#include <ostream>
#include <utility>

#include "bundle_loader.h"
#include "commands.h"
#if ZENTAVO_SERVICE
#include "service_protocol.h"
#endif

namespace plugin_host {
namespace {

int Run(const CommandRequest& r, std::ostream& out, std::ostream& err) {
#if ZENTAVO_SERVICE
  if (r.command == "serve") return RunServe(r.common, r.serveBufferFrames, out, err);
  // With a service running for the bundle, the command acts on its device.
  auto forward = [&](const char* command, nlohmann::json arguments) {
    arguments["json"] = r.json;
    return ForwardToService(r.common, command, std::move(arguments), out, err);
  };
  std::optional<int> served;
  if (r.command == "list") {
    served = forward("list", nlohmann::json::object());
  } else if (r.command == "get") {
    served = forward("get", {{"object", r.object}, {"selector", r.selector}, {"scope", r.scope}});
  } else if (r.command == "set") {
    served = forward("set", {{"object", r.object},
                             {"selector", r.selector},
                             {"value", r.value},
                             {"scope", r.scope},
                             {"wait", r.waitSeconds}});
  } else if (r.command == "watch") {
    served =
        forward("watch",
                {{"seconds", r.watchSeconds ? nlohmann::json(*r.watchSeconds) : nlohmann::json()}});
  }
  if (r.command == "status") {
    served = forward("status", nlohmann::json::object());
    if (!served) {
      err << MessageLine(r.json, "error", "no service runs for this bundle");
      return 1;
    }
  }
  if (served) return *served;
#endif
  if (r.command == "list") return RunList(r.common, r.json, out, err);
  if (r.command == "get") return RunGet(r.common, r.object, r.selector, r.scope, r.json, out, err);
  if (r.command == "set")
    return RunSet(r.common, r.object, r.selector, r.value, r.scope, r.waitSeconds, out, err);
  if (r.command == "watch") return RunWatch(r.common, r.watchSeconds, 0, out, err);
  return RunLoopback(r.common, r.loopback, r.json, out, err);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PluginHostRunCommand(
    const CommandRequest& request, std::ostream& out, std::ostream& err) {
  try {
    return Run(request, out, err);
  } catch (const LoadError& error) {
    err << MessageLine(request.json, "error", error.what());
    return 3;
  } catch (const std::exception& error) {
    err << MessageLine(request.json, "error", error.what());
    return 1;
  }
}

}  // namespace plugin_host
