// The loopback through a running service: the service sets its device up, and this process
// plays into the service's sink and records its source through PipeWire.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "loopback_job.h"

namespace plugin_host {

struct CommonOptions;

// nullopt when no service runs for the bundle. checked and reader are what OpenLoopbackInput
// found and opened; the reader is left for the job in process when no service runs.
std::optional<LoopbackResult> RunServedLoopbackJob(const CommonOptions& common,
                                                   const LoopbackOptions& options,
                                                   const Status& checked,
                                                   std::optional<AudioFileReader>& reader,
                                                   std::ostream& err);

}  // namespace plugin_host
