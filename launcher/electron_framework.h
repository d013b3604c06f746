// The Electron Framework's entries that the launcher hands the process to. The framework is
// linked at load time; these are its exported names.
#pragma once

namespace electron {
namespace fuses {
bool IsRunAsNodeEnabled();
}  // namespace fuses
}  // namespace electron

extern "C" int ElectronMain(int argc, char* argv[]);
extern "C" int ElectronInitializeICUandStartNode(int argc, char* argv[]);
