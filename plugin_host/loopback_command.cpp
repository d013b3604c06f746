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
    err << "plugin-host: loopback: " << result.error << "\n";
    return 1;
  }
  out << LoopbackReport(result, json);
  return result.analysis.exact ? 0 : 2;
}

}  // namespace plugin_host
