/*
 * Turns the result of a loopback job into text: either an indented JSON object or a table of
 * labelled rows. Both forms come back as a string, so printing is left to the caller. The JSON
 * branch returns early and never looks at the timings flag. The table goes through one string
 * stream whose number format carries over from row to row, so moving a row can change how its
 * neighbours print.
 */
#include "loopback_report.h"

#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

namespace plugin_host {

std::string LoopbackReport(const LoopbackResult& r, bool json, bool timings) {
  const auto& a = r.analysis;
  // A mute or a zero gain on either side means silence is the right answer. This changes only the
  // wording of the "exact" row, and the JSON does not carry it.
  const bool expectSilence = r.outputMuted || r.inputMuted || r.gainOut == 0 || r.gainIn == 0;
  if (json) {
    // A latency that was not found becomes null, so the key is present either way.
    nlohmann::json report = {
        {"rate", r.rate},
        {"bufferFrames", r.bufferFrames},
        {"playedFrames", r.playedFrames},
        {"recordedFrames", r.recordedFrames},
        {"gainOut", r.gainOut},
        {"gainIn", r.gainIn},
        {"outputMuted", r.outputMuted},
        {"inputMuted", r.inputMuted},
        {"latencyFrames", a.latency ? nlohmann::json(*a.latency) : nlohmann::json(nullptr)},
        {"exact", a.exact},
        {"largestError", a.largestError},
        {"silent", a.silent},
        {"dropouts", a.dropouts},
        {"lostFrames", a.lostFrames},
        {"strayFrames", a.strayFrames},
        {"cycles", r.cycles},
        {"missedCycles", r.missedCycles},
        {"realTimeFactor", r.realTimeFactor},
        {"recording", r.recording.string()}};
    return report.dump(2) + "\n";
  }
  std::ostringstream out;
  out << std::fixed;
  // The width applies only to the name, the next thing written. Returning the stream lets each
  // caller chain its values after the padded label.
  auto row = [&out](const char* name) -> std::ostream& {
    return out << "  " << std::left << std::setw(18) << name;
  };
  out << "loopback report\n";
  row("rate") << std::setprecision(0) << r.rate << " Hz\n";
  // Multiplying by 1000.0 first keeps the sum in floating point: 512 frames at 48000 Hz print as
  // 10.667 ms.
  row("buffer size") << r.bufferFrames << " frames (" << std::setprecision(3)
                     << r.bufferFrames * 1000.0 / r.rate << " ms)\n";
  // The seconds use the three decimals set by the row above: 96000 frames at 48000 Hz print as
  // 2.000 s.
  row("played") << r.playedFrames << " frames (" << r.playedFrames / r.rate << " s)\n";
  row("recorded") << r.recordedFrames << " frames"
                  << (r.recording.empty() ? "" : " -> " + r.recording.string()) << "\n";
  row("gains") << std::setprecision(6) << "output " << r.gainOut
               << (r.outputMuted ? " (muted)" : "") << ", input " << r.gainIn
               << (r.inputMuted ? " (muted)" : "") << "\n";
  if (a.latency) {
    row("latency") << *a.latency << " frames (" << std::setprecision(3)
                   << *a.latency * 1000.0 / r.rate << " ms)\n";
  } else {
    row("latency") << (a.silent ? "none: silence came back" : "not found") << "\n";
  }
  // Expected silence takes precedence in the explanation, whichever verdict stands before it.
  row("exact") << (a.exact ? "yes" : "NO")
               << (expectSilence ? ": silence expected"
                   : a.exact     ? ": recorded == played x gain_out x gain_in, in single precision"
                                 : ": recorded differs from played x gain_out x gain_in")
               << "\n";
  // Scientific notation keeps a tiny error visible: 0.00001 prints as 1.000e-05, where three fixed
  // decimals would show 0.000. Fixed notation is put back for the rows below.
  row("largest error") << std::scientific << std::setprecision(3) << a.largestError << std::fixed
                       << "\n";
  row("dropouts") << a.dropouts << " (" << a.lostFrames << " frames lost)\n";
  row("missed cycles") << r.missedCycles << " of " << r.cycles << "\n";
  row("real-time factor") << std::setprecision(1) << r.realTimeFactor << "x\n";
  if (timings) {
    const auto& t = r.timings;
    out << "timings (ms; the job's thread streams while the IO thread runs)\n";
    const std::pair<const char*, double> phases[] = {
        {"set-up", t.setUp},        {"run", t.run},           {"  signal", t.signal},
        {"  analysis", t.analysis}, {"  writing", t.writing}, {"  waiting", t.waiting},
        {"  IO thread", t.ioBusy}};
    // The phases are held in seconds and shown in milliseconds, so 0.0125 prints as 12.50.
    for (const auto& [name, seconds] : phases)
      row(name) << std::setprecision(2) << seconds * 1000 << "\n";
  }
  return out.str();
}

}  // namespace plugin_host
