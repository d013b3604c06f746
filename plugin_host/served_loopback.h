// The loopback through a running service: the service sets its device up, and this process
// plays into the service's sink and records its source through PipeWire.
#pragma once

#include <iosfwd>
#include <optional>

#include "loopback_job.h"

namespace plugin_host {

struct CommonOptions;

// nullopt when no service runs for the bundle.
std::optional<LoopbackResult> RunServedLoopbackJob(const CommonOptions& common,
                                                   const LoopbackOptions& options,
                                                   std::ostream& err);

}  // namespace plugin_host
