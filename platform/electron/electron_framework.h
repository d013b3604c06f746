// The three entries of the Electron Framework that the launcher calls. The launcher declares them
// again in launcher/electron_framework.h, as it does against the real framework; the two headers
// must agree, and a test compiles them together to make sure they do.
#pragma once

namespace electron {
namespace fuses {
bool IsRunAsNodeEnabled();
}  // namespace fuses
}  // namespace electron

extern "C" int ElectronMain(int argc, char* argv[]);
extern "C" int ElectronInitializeICUandStartNode(int argc, char* argv[]);
