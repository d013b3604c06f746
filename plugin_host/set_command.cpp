// set: one property, and the notifications it caused.
#include <algorithm>
#include <ostream>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {

int RunSet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& value, const std::string& scope, double waitSeconds,
           std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  const Driver& driver = session->driver();
  // Created before the set, so that it is in place for notifications raised while SetProperty is
  // still running.
  EventLog log(*session);
  const SetOutcome outcome = SetProperty(*session, object, selector, value, scope);
  // A refusal is known at once: nothing follows it to wait for.
  if (outcome.status != 0) {
    err << MessageLine(common.json, "error",
                       "set " +
                           DescribeAddress(driver, outcome.target.object, outcome.target.address) +
                           " to " + value + ": " + outcome.refusal);
    return Finish(*session, common, 1, err);
  }
  const auto deadline = Milliseconds(waitSeconds);
  // Both arguments come from waitSeconds, with the first capped at 300 ms: 2 seconds give 300 ms
  // and 2000 ms, while 0.1 gives 100 ms for both.
  const auto events = log.Settle(std::min(deadline, std::chrono::milliseconds(300)), deadline);
  if (common.json) {
    nlohmann::json result = SetJson(driver, outcome);
    auto& notifications = result["events"] = nlohmann::json::array();
    // An event can hold several entries, so they are spliced in one by one and events stays a flat
    // array.
    for (const auto& event : events)
      notifications.insert(notifications.end(), event.json.begin(), event.json.end());
    out << result.dump(2) << "\n";
  } else {
    // Warnings go to err, so that out carries the result and the notifications alone.
    for (const auto& warning : outcome.warnings) err << MessageLine(false, "warning", warning);
    out << SetText(driver, outcome);
    for (const auto& event : events) out << event.text;
  }
  return Finish(*session, common, 0, err);
}

}  // namespace plugin_host
