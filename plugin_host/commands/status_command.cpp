// status: what the running service's IO has done, its counters, and whether PipeWire's daemon is
// there to run it, as text or JSON.
#include "commands.h"

namespace plugin_host {

int RunStatus(Session& session, const StatusCommand&, Output& output) {
  const std::optional<IoCounters> counters = session.host().EngineCounters();
  if (!counters) {
    output.Error("the service runs no IO");
    return 1;
  }
  if (output.json()) {
    output.Json({{"cycles", counters->cycles},
                 {"lateWakeups", counters->lateWakeups},
                 {"skippedCycles", counters->skippedCycles},
                 {"latePlayers", counters->latePlayers},
                 {"lateRecorders", counters->lateRecorders},
                 {"pipewireConnected", counters->connected}});
  } else {
    output.Out("cycles " + std::to_string(counters->cycles) + "\nlate wake-ups " +
               std::to_string(counters->lateWakeups) + "\nskipped cycles " +
               std::to_string(counters->skippedCycles) + "\nlate players " +
               std::to_string(counters->latePlayers) + "\nlate recorders " +
               std::to_string(counters->lateRecorders) + "\n" +
               (counters->connected
                    ? "PipeWire connected\n"
                    : "PipeWire not connected: the device's IO waits for the daemon\n"));
  }
  return 0;
}

}  // namespace plugin_host
