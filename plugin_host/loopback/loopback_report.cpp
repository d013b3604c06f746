#include "loopback_report.h"

#include <iomanip>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "property_catalog.h"
#include "text.h"

namespace plugin_host {
namespace {

const char* ChannelName(std::size_t channel) { return channel == 0 ? "left" : "right"; }

const char* SourceName(LatencySource source) {
  switch (source) {
    case LatencySource::kFirstSound:
      return "first sound";
    case LatencySource::kCorrelation:
      return "verified correlation peak";
    case LatencySource::kNone:
      break;
  }
  return "none";
}

}  // namespace

std::string LoopbackReport(const LoopbackResult& r, bool json, bool timings) {
  const auto& a = r.analysis;
  const bool expectSilence = r.outputMuted || r.inputMuted || r.gainOut == 0 || r.gainIn == 0;
  if (json) {
    nlohmann::json difference = nullptr;
    if (const auto& d = a.firstDifference) {
      difference = {{"frame", d->frame},
                    {"channel", ChannelName(d->channel)},
                    {"expected", d->expected},
                    {"got", d->got}};
    }
    nlohmann::json report = {
        {"schemaVersion", kJsonSchemaVersion},
        {"rate", r.rate},
        {"bufferFrames", r.bufferFrames},
        {"playedFrames", r.playedFrames},
        {"recordedFrames", r.recordedFrames},
        {"gainOut", r.gainOut},
        {"gainIn", r.gainIn},
        {"outputMuted", r.outputMuted},
        {"inputMuted", r.inputMuted},
        {"latencyFrames", a.latency ? nlohmann::json(*a.latency) : nlohmann::json(nullptr)},
        {"latencySource", SourceName(a.latencySource)},
        {"exact", a.exact},
        {"firstDifference", difference},
        {"differingFrames", a.differingFrames},
        {"missingFrames", a.missingFrames},
        {"largestError", a.largestError},
        {"silent", a.silent},
        {"dropouts", a.dropouts},
        {"lostFrames", a.lostFrames},
        {"strayFrames", a.strayFrames},
        {"summedQuanta", a.summedRuns},
        {"summedFrames", a.summedFrames},
        {"cycles", r.cycles},
        {"missedCycles", r.missedCycles},
        {"underrunFrames", r.underrunFrames},
        {"overrunFrames", r.overrunFrames},
        {"realTimeFactor", r.realTimeFactor},
        {"latencyMeasure", r.throughGraph ? "round trip through the PipeWire graph" : "device"},
        {"recording", r.recording.string()}};
    if (timings) {
      const auto& t = r.timings;
      report["timings"] = {{"setUp", t.setUp},       {"run", t.run},         {"signal", t.signal},
                           {"analysis", t.analysis}, {"writing", t.writing}, {"waiting", t.waiting},
                           {"ioThread", t.ioBusy}};
    }
    return report.dump(2) + "\n";
  }
  std::ostringstream out;
  out << std::fixed;
  auto row = [&out](const char* name) -> std::ostream& {
    return out << "  " << std::left << std::setw(18) << name;
  };
  out << "loopback report\n";
  row("rate") << std::setprecision(0) << r.rate << " Hz\n";
  row("buffer size") << r.bufferFrames << " frames (" << std::setprecision(3)
                     << r.bufferFrames * 1000.0 / r.rate << " ms)\n";
  row("played") << r.playedFrames << " frames (" << r.playedFrames / r.rate << " s)\n";
  row("recorded") << r.recordedFrames << " frames"
                  << (r.recording.empty() ? "" : " -> " + r.recording.string()) << "\n";
  row("gains") << std::setprecision(6) << "output " << r.gainOut
               << (r.outputMuted ? " (muted)" : "") << ", input " << r.gainIn
               << (r.inputMuted ? " (muted)" : "") << "\n";
  if (a.latency) {
    row("latency") << *a.latency << " frames (" << std::setprecision(3)
                   << *a.latency * 1000.0 / r.rate << " ms), by the " << SourceName(a.latencySource)
                   << (r.throughGraph ? "; the round trip through the PipeWire graph" : "") << "\n";
  } else {
    row("latency") << (a.silent ? "none: silence came back" : "not found") << "\n";
  }
  row("exact") << (a.exact ? "yes" : "NO")
               << (expectSilence ? ": silence expected"
                   : a.exact     ? ": recorded == played x gain_out x gain_in, in single precision"
                                 : ": recorded differs from played x gain_out x gain_in")
               << "\n";
  if (a.differingFrames > 0 || a.missingFrames > 0) {
    row("differing") << a.differingFrames << " frames";
    if (const auto& d = a.firstDifference) {
      // Nine digits tell any two floats apart.
      out << ", the first at frame " << d->frame << " (" << ChannelName(d->channel)
          << " channel): expected " << std::defaultfloat << std::setprecision(9) << d->expected
          << ", got " << d->got << std::fixed;
    }
    if (a.missingFrames > 0)
      out << "; the recording ended " << a.missingFrames << " frames of sound too early";
    out << "\n";
  }
  row("largest error") << std::scientific << std::setprecision(3) << a.largestError << std::fixed
                       << "\n";
  row("dropouts") << a.dropouts << " (" << a.lostFrames << " frames lost)\n";
  if (a.summedRuns > 0) {
    row("summed quanta") << a.summedRuns << " (" << a.summedFrames
                         << " frames the sum of two cycles' mixes, written at one place)\n";
  }
  row("missed cycles") << r.missedCycles << " of " << r.cycles << "\n";
  if (r.underrunFrames > 0 || r.overrunFrames > 0) {
    row("host late") << r.underrunFrames << " frames of silence played for want of signal, "
                     << r.overrunFrames << " recorded frames dropped\n";
  }
  // Through the graph the cycles run in the service, where this process cannot time them.
  if (!r.throughGraph) row("real-time factor") << std::setprecision(1) << r.realTimeFactor << "x\n";
  if (timings) {
    const auto& t = r.timings;
    out << "timings (ms; the job, its file writer and the IO thread run at once)\n";
    const std::pair<const char*, double> phases[] = {
        {"set-up", t.setUp},        {"run", t.run},           {"  signal", t.signal},
        {"  analysis", t.analysis}, {"  writing", t.writing}, {"  waiting", t.waiting},
        {"  IO thread", t.ioBusy}};
    // Through the graph the IO thread is the service's, not timed here.
    const std::size_t shown = r.throughGraph ? std::size(phases) - 1 : std::size(phases);
    for (const auto& [name, seconds] : std::span(phases).first(shown))
      row(name) << std::setprecision(2) << seconds * 1000 << "\n";
  }
  return out.str();
}

}  // namespace plugin_host
