// loopback: the main job, then its report.
#include <ostream>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {

int RunLoopback(const CommonOptions& common, const LoopbackOptions& options, bool json,
                std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  const LoopbackResult result = RunLoopbackJob(*session, options, err);
  if (!result.ok) {
    err << MessageLine(common.json, "error", "loopback: " + result.error);
    return Finish(*session, common, 1, err);
  }
  out << LoopbackReport(result, json);
  return Finish(*session, common, result.analysis.exact ? 0 : 2, err);
}

}  // namespace plugin_host
