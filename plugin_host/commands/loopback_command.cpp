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

}  // namespace

int ConcludeLoopback(const LoopbackResult& result, const LoopbackOptions& options, Output& output) {
  if (!result.ok) {
    output.Error("loopback: " + result.error);
    return result.interruptedBy != 0 ? 128 + result.interruptedBy : 1;
  }
  std::filesystem::path plot;
  if (options.plot) {
    const auto drawn = DrawRequestedPlot(result, *options.plot);
    if (!drawn) {
      output.Error("loopback: " + drawn.error());
      return 1;
    }
    plot = *drawn;
  }
  output.Out(LoopbackReport(result, output.json(), options.timings, plot));
  return result.analysis.exact ? 0 : 2;
}

LoopbackOptions LoopbackJobOptions(const LoopbackOptions& options) {
  LoopbackOptions job = options;
  job.stop = &stopSignal;
  job.keepContext = job.keepContext || options.plot.has_value();
  return job;
}

StopSignals::StopSignals() {
  stopSignal.store(0);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previousInt_);
  sigaction(SIGTERM, &action, &previousTerm_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previousInt_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
}

int RunLoopback(Session& session, const LoopbackCommand& command, Output& output) {
  // Past a file size limit a write then fails (and is reported) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const LoopbackOptions job = LoopbackJobOptions(command.options);
  std::optional<AudioFileReader> reader;
  const Status checked = OpenLoopbackInput(job, reader);
  // Only from here, so that the loading steps (and any probe they fork) keep the usual handling.
  StopSignals signals;
  const LoopbackResult result = RunLoopbackJob(session, job, checked, reader, output.err());
  return ConcludeLoopback(result, command.options, output);
}

}  // namespace plugin_host
