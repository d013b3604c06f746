// get: one property, as text or JSON.
#include <ostream>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {

int RunGet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& scope, bool json, std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  const Driver& driver = session->driver();
  const GetOutcome got = GetProperty(driver, object, selector, scope);
  if (got.value.status != 0) {
    err << MessageLine(common.json, "error",
                       "get " + DescribeAddress(driver, got.target.object, got.target.address) +
                           ": the driver answered: " + StatusWords(got.value.status));
    return Finish(*session, common, 1, err);
  }
  out << (json ? GetJson(driver, got).dump() : got.value.text) << "\n";
  return Finish(*session, common, 0, err);
}

}  // namespace plugin_host
