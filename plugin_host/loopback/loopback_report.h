// The loopback job's report, as text or JSON.
#pragma once

#include <filesystem>
#include <string>

#include "loopback_job.h"

namespace plugin_host {

// plot: the picture drawn of the run, if any.
std::string LoopbackReport(const LoopbackResult& result, bool json, bool timings = false,
                           const std::filesystem::path& plot = {});

}  // namespace plugin_host
