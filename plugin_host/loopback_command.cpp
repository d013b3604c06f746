// loopback: the main job, then its report and its picture.
#include <csignal>
#include <ostream>

#include "command_common.h"
#include "commands.h"
#include "loopback_plot.h"
#include "loopback_report.h"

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

int RunLoopback(const CommonOptions& common, const LoopbackOptions& options, bool json,
                std::ostream& out, std::ostream& err) {
  // Past a file size limit a write then fails (and is reported) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  auto session = Open(common, err);
  // Only from here, so that the loading steps (and any probe they fork) keep the usual handling.
  stopSignal.store(0);
  StopSignals signals;
  LoopbackOptions job = options;
  job.stop = &stopSignal;
  job.keepContext = job.keepContext || options.plot.has_value();
  const LoopbackResult result = RunLoopbackJob(*session, job, err);
  if (!result.ok) {
    err << MessageLine(common.json, "error", "loopback: " + result.error);
    return Finish(*session, common, result.interruptedBy != 0 ? 128 + result.interruptedBy : 1,
                  err);
  }
  if (options.plot) {
    const auto file = options.plot->empty() ? PlotBeside(result.recording) : *options.plot;
    const std::string why = file.empty() ? "--plot needs a file name when nothing is recorded"
                                         : DrawLoopbackPlot(result, file);
    if (!why.empty()) {
      err << MessageLine(common.json, "error", "loopback: " + why);
      return Finish(*session, common, 1, err);
    }
  }
  out << LoopbackReport(result, json, options.timings);
  return Finish(*session, common, result.analysis.exact ? 0 : 2, err);
}

}  // namespace plugin_host
