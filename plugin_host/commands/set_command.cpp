// set: one property, and the notifications it caused.
#include <algorithm>
#include <ostream>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {

int ReportSet(const Session& session, const CommonOptions& common, const SetOutcome& outcome,
              const std::vector<EventRecord>& events, std::ostream& out, std::ostream& err) {
  const Driver& driver = session.driver();
  if (outcome.status != 0) {
    err << MessageLine(common.json, "error",
                       "set " +
                           DescribeAddress(driver, outcome.target.object, outcome.target.address) +
                           " to " + outcome.value + ": " + outcome.refusal);
    return Finish(session, common, 1, err);
  }
  if (common.json) {
    nlohmann::json result = SetJson(driver, outcome);
    auto& notifications = result["events"] = nlohmann::json::array();
    for (const auto& event : events)
      notifications.insert(notifications.end(), event.json.begin(), event.json.end());
    out << result.dump(2) << "\n";
  } else {
    for (const auto& warning : outcome.warnings) err << MessageLine(false, "warning", warning);
    out << SetText(driver, outcome);
    for (const auto& event : events) out << event.text;
  }
  return Finish(session, common, 0, err);
}

std::chrono::milliseconds SetQuiet(std::chrono::milliseconds deadline) {
  return std::min(deadline, std::chrono::milliseconds(300));
}

int RunSet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& value, const std::string& scope, double waitSeconds,
           std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  EventLog log(*session);
  const SetOutcome outcome = SetProperty(*session, object, selector, value, scope);
  // A refusal is known at once: nothing follows it to wait for.
  std::vector<EventRecord> events;
  if (outcome.status == 0) {
    const auto deadline = Milliseconds(waitSeconds);
    events = log.Settle(SetQuiet(deadline), deadline, outcome.unchanged);
  }
  return ReportSet(*session, common, outcome, events, out, err);
}

}  // namespace plugin_host
