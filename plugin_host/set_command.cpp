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
  EventLog log(*session, nullptr);
  const int status = DoSet(*session, object, selector, value, scope, out, err);
  const auto deadline = Milliseconds(waitSeconds);
  out << log.Settle(std::min(deadline, std::chrono::milliseconds(300)), deadline);
  return status;
}

}  // namespace plugin_host
