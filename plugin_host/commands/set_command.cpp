// set: one property, and the notifications it caused.
#include <algorithm>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {
namespace {

// What set prints once its notifications are in (a refusal needs none); the exit status.
int ReportSet(const Driver& driver, const SetOutcome& outcome,
              const std::vector<EventRecord>& events, Output& output) {
  if (outcome.status != 0) {
    output.Error("set " + DescribeAddress(driver, outcome.target.object, outcome.target.address) +
                 " to " + outcome.value + ": " + outcome.refusal);
    return 1;
  }
  if (output.json()) {
    nlohmann::json result = SetJson(driver, outcome);
    auto& notifications = result["events"] = nlohmann::json::array();
    for (const auto& event : events)
      notifications.insert(notifications.end(), event.json.begin(), event.json.end());
    output.Json(std::move(result), 2);
  } else {
    for (const auto& warning : outcome.warnings) output.Err(MessageLine(false, "warning", warning));
    std::string text = SetText(driver, outcome);
    for (const auto& event : events) text += event.text;
    output.Out(text);
  }
  return 0;
}

// The notifications the set causes are collected until they settle, at most its wait: the
// wait for quiet after one is short within that.
class SetRun : public CommandRun {
 public:
  SetRun(Session& session, const SetCommand& command, Output& output)
      : session_(session),
        output_(output),
        log_(session),
        outcome_(
            SetProperty(session, command.object, command.selector, command.value, command.scope)),
        deadline_(Milliseconds(command.wait)),
        quiet_(std::min(deadline_, std::chrono::milliseconds(300))) {}

  std::optional<int> Poll() override {
    // A refusal is known at once: nothing follows it to wait for.
    if (outcome_.status == 0 && !log_.Settled(start_, quiet_, deadline_, outcome_.unchanged))
      return std::nullopt;
    return ReportSet(session_.driver(), outcome_, log_.Take(), output_);
  }

 private:
  Session& session_;
  Output& output_;
  EventLog log_;
  SetOutcome outcome_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds deadline_, quiet_;
};

}  // namespace

std::unique_ptr<CommandRun> StartSet(Session& session, const SetCommand& command, Output& output) {
  return std::make_unique<SetRun>(session, command, output);
}

}  // namespace plugin_host
