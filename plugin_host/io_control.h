// What runs the device's IO, as the host's configuration changes see it: the IO engine of a
// command, or the PipeWire bridge of the service.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

namespace plugin_host {

class IoControl {
 public:
  virtual ~IoControl() = default;
  // Stops IO if it runs, answering whether it did.
  virtual bool Suspend() = 0;
  // Starts IO again with the device re-read.
  virtual OSStatus Resume() = 0;
};

}  // namespace plugin_host
