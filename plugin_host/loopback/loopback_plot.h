// The loopback job's picture, a PNG: what was expected and what came back, aligned at the
// latency around the first difference (or where the sound begins), their difference, the
// correlation around its peak and, in real time, how late each cycle woke.
#pragma once

#include <filesystem>
#include <string>

#include "loopback_job.h"
#include "result.h"

namespace plugin_host {

constexpr int kPlotWidth = 1200;
constexpr int kPlotHeight = 960;

// Needs a result made with keepContext.
Status DrawLoopbackPlot(const LoopbackResult& result, const std::filesystem::path& file,
                        int width = kPlotWidth, int height = kPlotHeight);

// Before the run, so that a plot that cannot be written fails before any IO: a name that
// ends in .png, in a folder that can be written; an empty name (beside the recording) needs a
// recording.
Status CheckPlotFile(const std::filesystem::path& file, bool recording);
// The plot --plot asks for (an empty name: beside the recording), drawn; its path.
Result<std::filesystem::path> DrawRequestedPlot(const LoopbackResult& result,
                                                const std::filesystem::path& file);

// Where the waveform panels draw a recorded frame: its x, and the top and bottom of the first
// panel, in pixels. The first difference is marked by a red line at that x.
struct PlotColumn {
  double x = 0, top = 0, bottom = 0;
};
PlotColumn PlotFrameColumn(const LoopbackResult& result, std::size_t frame, int width = kPlotWidth,
                           int height = kPlotHeight);
// Where the correlation panel draws a lag, with the top and bottom of that panel. The latency
// is marked by a green line at that x over the positive correlations only, so that it does not
// read as a value below zero.
PlotColumn PlotLagColumn(const LoopbackResult& result, std::size_t lag, int width = kPlotWidth,
                         int height = kPlotHeight);

// Beside the recording: the same name with .png.
std::filesystem::path PlotBeside(const std::filesystem::path& recording);

}  // namespace plugin_host
