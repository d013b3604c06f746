// A framework with the Electron Framework's three entries and nothing behind them: enough to
// link the launcher against when the real framework is not at hand. It is never run.
#include "electron_framework.h"

namespace electron {
namespace fuses {
bool IsRunAsNodeEnabled() { return false; }
}  // namespace fuses
}  // namespace electron

extern "C" int ElectronMain(int, char*[]) { return 0; }
extern "C" int ElectronInitializeICUandStartNode(int, char*[]) { return 0; }
