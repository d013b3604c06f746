// get: one property, as text or JSON.
#include "command_common.h"
#include "commands.h"

namespace plugin_host {

int RunGet(Session& session, const GetCommand& command, Output& output) {
  const Driver& driver = session.driver();
  const GetOutcome got = GetProperty(driver, command.object, command.selector, command.scope);
  // A failed read gives exit status 1 and nothing on the output stream. A get line inside a watch
  // differs: it prints the answer whatever its status. The address shown is the resolved one.
  if (got.value.status != 0) {
    output.Error("get " + DescribeAddress(driver, got.target.object, got.target.address) +
                 ": the driver answered: " + StatusWords(got.value.status));
    return 1;
  }
  if (output.json()) {
    output.Json(GetJson(driver, got));
  } else {
    output.Out(got.value.text + "\n");
  }
  return 0;
}

}  // namespace plugin_host
