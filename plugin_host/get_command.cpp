// get: one property, as text or JSON.
#include <ostream>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {

// Resolves the object and address, then reads the property with what FindProperty gives for its
// selector and kind. A non-zero driver status puts the reason on err, leaves out untouched and
// returns 1; otherwise the value goes to out as one dump or text and 0 is returned.
int RunGet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& scope, bool json, std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  const Driver& driver = session->driver();
  const Target target = Resolve(driver, object, selector, scope);
  const PropertyValue value = ReadProperty(driver, target.object, target.address,
                                           FindProperty(target.address.mSelector, target.kind));
  if (value.status != 0) {
    err << "plugin-host: get " << DescribeAddress(driver, target.object, target.address)
        << ": the driver answered " << StatusText(value.status) << "\n";
    return 1;
  }
  out << (json ? value.json.dump() : value.text) << "\n";
  return 0;
}

}  // namespace plugin_host
