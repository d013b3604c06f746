// loopback: the main job, then its report and its picture.
#include <csignal>
#include <ostream>

#include "command_common.h"
#include "commands.h"
#include "loopback_plot.h"
#include "loopback_report.h"
#if ZENTAVO_SERVICE
#include "served_loopback.h"
#endif

namespace plugin_host {
namespace {

std::atomic<int> stopSignal{0};

void OnStopSignal(int signal) { stopSignal.store(signal); }

// Ctrl-C or a termination request ends the run cleanly; a second one ends the process as usual.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction previousInt_ {
  }, previousTerm_{};
};

}  // namespace

namespace {

// The report, or the error, of a finished job: the command's exit status.
int Conclude(const LoopbackResult& result, const LoopbackOptions& options, bool commonJson,
             bool json, std::ostream& out, std::ostream& err) {
  if (!result.ok) {
    err << MessageLine(commonJson, "error", "loopback: " + result.error);
    return result.interruptedBy != 0 ? 128 + result.interruptedBy : 1;
  }
  std::filesystem::path plot;
  if (options.plot) {
    const auto drawn = DrawRequestedPlot(result, *options.plot);
    if (!drawn) {
      err << MessageLine(commonJson, "error", "loopback: " + drawn.error());
      return 1;
    }
    plot = *drawn;
  }
  out << LoopbackReport(result, json, options.timings, plot);
  return result.analysis.exact ? 0 : 2;
}

}  // namespace

int RunLoopback(const CommonOptions& common, const LoopbackOptions& options, bool json,
                std::ostream& out, std::ostream& err) {
  // Past a file size limit a write then fails (and is reported) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  LoopbackOptions job = options;
  job.stop = &stopSignal;
  job.keepContext = job.keepContext || options.plot.has_value();
  // Opened once, for whichever runs the job: a FIFO gives its stream to its first reader only.
  std::optional<AudioFileReader> reader;
  const Status checked = OpenLoopbackInput(job, reader);
#if ZENTAVO_SERVICE
  {
    stopSignal.store(0);
    StopSignals signals;
    if (const auto served = RunServedLoopbackJob(common, job, checked, reader, err))
      return Conclude(*served, options, common.json, json, out, err);
  }
#endif
  auto session = Open(common, err);
  // Only from here, so that the loading steps (and any probe they fork) keep the usual handling.
  stopSignal.store(0);
  StopSignals signals;
  const LoopbackResult result = RunLoopbackJob(*session, job, checked, reader, err);
  return Finish(*session, common, Conclude(result, options, common.json, json, out, err), err);
}

}  // namespace plugin_host
