/*
 * Turns a finished LoopbackResult into one string, as JSON or as text. LoopbackReport picks the
 * form: JsonReport builds one document at once, while TextReport appends section after section to
 * one string stream, which Take hands back at the end. The sections share that stream's number
 * format, so the order of calls is the order of the rows, and a method that leaves fixed notation
 * has to restore it. The verdict and the counts come ready from the analysis; only wording, units
 * and layout are decided here.
 */
#include "loopback_report.h"

#include <iomanip>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "audio_files.h"
#include "property_catalog.h"
#include "text.h"

namespace plugin_host {
namespace {

const char* ChannelName(std::size_t channel) { return channel == 0 ? "left" : "right"; }

// There is no default case, so a compiler can warn when an enumerator is added without a name.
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

// Chooses the wording of the verdict only; it does not change the verdict. A mute on either side
// counts like a zero gain.
bool SilenceExpected(const LoopbackResult& r) {
  return r.outputMuted || r.inputMuted || r.gainOut == 0 || r.gainIn == 0;
}

// An empty path becomes null instead of an empty string. Both branches are spelled as json because
// the conditional needs one common type.
nlohmann::json OrNull(const std::filesystem::path& path) {
  return path.empty() ? nlohmann::json(nullptr) : nlohmann::json(path.string());
}

std::string JsonReport(const LoopbackResult& r, bool timings, const std::filesystem::path& plot) {
  const auto& a = r.analysis;
  // Stays null when no frame differed, so the key is present either way.
  nlohmann::json difference = nullptr;
  if (const auto& d = a.firstDifference) {
    difference = {{"frame", d->frame},
                  {"channel", ChannelName(d->channel)},
                  {"expected", d->expected},
                  {"got", d->got}};
  }
  // The library's default object sorts its keys, so the order here is not the order in the output.
  // It writes non-finite numbers as null, which is how a largestError of infinity (the analysis
  // sets it for a NaN sample) appears.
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
      {"recording", r.recording.string()},
      {"plot", OrNull(plot)}};
  // "exact" judges the float stream; this says what the file holds of it.
  if (const RecordingFormat format = RecordingFormatFor(r.recording); *format.name != '\0') {
    report["recordingFormat"] = format.name;
    // Speaks of the file format alone: it can be true while "exact" is false.
    report["recordingExact"] = format.loss == nullptr;
  } else {
    report["recordingFormat"] = report["recordingExact"] = nullptr;
  }
  // These figures stay in seconds, unlike the text report, which shows milliseconds. The key is
  // absent when timings were not asked for.
  if (timings) {
    const auto& t = r.timings;
    report["timings"] = {{"setUp", t.setUp},       {"run", t.run},         {"signal", t.signal},
                         {"analysis", t.analysis}, {"writing", t.writing}, {"waiting", t.waiting},
                         {"ioThread", t.ioBusy}};
  }
  return report.dump(2) + "\n";
}

// The text report: a row per figure, its name in a column of its own.
class TextReport {
 public:
  // Fixed notation makes each later setprecision count decimals. Only references are kept, so the
  // result must outlive the report.
  explicit TextReport(const LoopbackResult& r) : r_(r), a_(r.analysis) { out_ << std::fixed; }

  std::string Take() { return out_.str(); }

  void Run(const std::filesystem::path& plot) {
    out_ << "loopback report\n";
    Row("rate") << std::setprecision(0) << r_.rate << " Hz\n";
    // 512 frames at 48000 Hz give 512 * 1000 / 48000, printed as 10.667 ms. The precision stays in
    // force for the rows after it until another is set.
    Row("buffer size") << r_.bufferFrames << " frames (" << std::setprecision(3)
                       << r_.bufferFrames * 1000.0 / r_.rate << " ms)\n";
    Row("played") << r_.playedFrames << " frames (" << r_.playedFrames / r_.rate << " s)\n";
    Row("recorded") << r_.recordedFrames << " frames"
                    << (r_.recording.empty() ? "" : " -> " + r_.recording.string()) << "\n";
    if (!plot.empty()) Row("plot") << plot.string() << "\n";
    Row("gains") << std::setprecision(6) << "output " << r_.gainOut
                 << (r_.outputMuted ? " (muted)" : "") << ", input " << r_.gainIn
                 << (r_.inputMuted ? " (muted)" : "") << "\n";
  }

  void Latency() {
    if (!a_.latency) {
      // Tells a recording of zeros only from one with sound in it that matched at no lag.
      Row("latency") << (a_.silent ? "none: silence came back" : "not found") << "\n";
      return;
    }
    Row("latency") << *a_.latency << " frames (" << std::setprecision(3)
                   << *a_.latency * 1000.0 / r_.rate << " ms), by the "
                   << SourceName(a_.latencySource)
                   << (r_.throughGraph ? "; the round trip through the PipeWire graph" : "")
                   << "\n";
  }

  void Verdict() {
    // Expected silence is tested first, whatever the verdict, so a muted run that is not exact
    // reads "NO: silence expected".
    Row("exact") << (a_.exact ? "yes" : "NO")
                 << (SilenceExpected(r_) ? ": silence expected"
                     : a_.exact ? ": recorded == played x gain_out x gain_in, in single precision"
                                : ": recorded differs from played x gain_out x gain_in")
                 << "\n";
    if (const RecordingFormat format = RecordingFormatFor(r_.recording); format.loss != nullptr) {
      Row("recording file") << "the verdict is of the float stream; the file holds it as "
                            << format.name << ", " << format.loss << "\n";
    }
    // A verdict of NO can still end here: when a sounding signal comes back as pure silence, no
    // latency is found and zeros are compared with zeros. The dropouts row then shows the loss.
    if (a_.differingFrames == 0 && a_.missingFrames == 0) return;
    Row("differing") << a_.differingFrames << " frames";
    // Empty when all that was recorded matched but the recording stopped early; the row then
    // starts with 0 frames and goes on to the missing ones.
    if (const auto& d = a_.firstDifference) {
      // Nine digits tell any two floats apart.
      out_ << ", the first at frame " << d->frame << " (" << ChannelName(d->channel)
           << " channel): expected " << std::defaultfloat << std::setprecision(9) << d->expected
           << ", got " << d->got << std::fixed;
    }
    if (a_.missingFrames > 0)
      out_ << "; the recording ended " << a_.missingFrames << " frames of sound too early";
    out_ << "\n";
  }

  void Damage() {
    // Scientific, since small errors would vanish in fixed notation: 1/16777216 prints as
    // 5.960e-08, not 0.000.
    Row("largest error") << std::scientific << std::setprecision(3) << a_.largestError << std::fixed
                         << "\n";
    // A dropout is a run of lost frames, so 480 silent frames in a row where sound was due read "1
    // (480 frames lost)".
    Row("dropouts") << a_.dropouts << " (" << a_.lostFrames << " frames lost)\n";
    if (a_.summedRuns > 0) {
      Row("summed quanta") << a_.summedRuns << " (" << a_.summedFrames
                           << " frames the sum of two cycles' mixes, written at one place)\n";
    }
  }

  void Cycles() {
    Row("missed cycles") << r_.missedCycles << " of " << r_.cycles << "\n";
    if (r_.underrunFrames > 0 || r_.overrunFrames > 0) {
      Row("host late") << r_.underrunFrames << " frames of silence played for want of signal, "
                       << r_.overrunFrames << " recorded frames dropped\n";
    }
    // Through the graph the cycles run in the service, where this process cannot time them.
    if (!r_.throughGraph)
      Row("real-time factor") << std::setprecision(1) << r_.realTimeFactor << "x\n";
  }

  void Timings() {
    const auto& t = r_.timings;
    out_ << "timings (ms; the job, its file writer and the IO thread run at once)\n";
    // The IO thread has to stay the last entry, because the graph case leaves it out by shortening
    // the list by one. The leading spaces indent a name and count towards the column width.
    const std::pair<const char*, double> phases[] = {
        {"set-up", t.setUp},        {"run", t.run},           {"  signal", t.signal},
        {"  analysis", t.analysis}, {"  writing", t.writing}, {"  waiting", t.waiting},
        {"  IO thread", t.ioBusy}};
    // Through the graph the IO thread is the service's, not timed here.
    const std::size_t shown = r_.throughGraph ? std::size(phases) - 1 : std::size(phases);
    for (const auto& [name, seconds] : std::span(phases).first(shown))
      Row(name) << std::setprecision(2) << seconds * 1000 << "\n";
  }

 private:
  // The width holds for the name only and pads without cutting, so a name should stay below 18
  // characters. The caller writes the value and the line end.
  std::ostream& Row(const char* name) { return out_ << "  " << std::left << std::setw(18) << name; }

  const LoopbackResult& r_;
  const LoopbackAnalysis& a_;
  std::ostringstream out_;
};

}  // namespace

std::string LoopbackReport(const LoopbackResult& result, bool json, bool timings,
                           const std::filesystem::path& plot) {
  if (json) return JsonReport(result, timings, plot);
  TextReport report(result);
  report.Run(plot);
  report.Latency();
  report.Verdict();
  report.Damage();
  report.Cycles();
  if (timings) report.Timings();
  return report.Take();
}

}  // namespace plugin_host
