// The loopback job's report, as text or JSON.
#pragma once

#include <string>

#include "loopback_job.h"

namespace plugin_host {

std::string LoopbackReport(const LoopbackResult& result, bool json, bool timings = false);

}  // namespace plugin_host
