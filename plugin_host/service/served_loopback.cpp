#include "served_loopback.h"

#include <stdexcept>

#include "commands.h"
#include "pipewire_streams.h"
#include "service_protocol.h"

namespace plugin_host {
namespace {

// The service's nodes run the cycles, at its quantum.
class GraphIo : public LoopbackIo {
 public:
  explicit GraphIo(const LoopbackDevice& device) : device_(device) {}

  // The quantum is the service's, known once the streams run.
  UInt32 LongestCycle(UInt32) const override { return kMaxBufferFrames; }

  Status Start(IoClient& client, UInt64) override {
    PipeWireLoopOptions options;
    options.sink = device_.sink;
    options.source = device_.source;
    options.rate = static_cast<unsigned>(device_.rate);
    try {
      loop_.emplace(client, options);
    } catch (const std::runtime_error& error) {
      return Fail(error.what());
    }
    if (const Status started = loop_->Start(std::chrono::seconds(5)); !started) {
      loop_.reset();
      return started;
    }
    return {};
  }

  void Stop() override {
    if (!loop_) return;
    stats_ = loop_->stats();
    loop_.reset();
  }

  void Collect(LoopbackResult& result) override {
    result.cycles = stats_.cycles;
    result.missedCycles = stats_.missedCycles;
    result.bufferFrames = stats_.quantum;
    result.throughGraph = true;
  }

 private:
  const LoopbackDevice& device_;
  std::optional<PipeWireLoop> loop_;
  PipeWireLoopStats stats_;
};

}  // namespace

int RunServedLoopback(ServiceConnection& service, const LoopbackCommand& command, Output& output) {
  const auto began = std::chrono::steady_clock::now();
  const LoopbackOptions job = LoopbackJobOptions(command.options);
  StopSignals signals;
  // Opened before the service is asked anything: options that are wrong whatever the device
  // holds change nothing on it.
  std::optional<AudioFileReader> reader;
  if (const Status checked = OpenLoopbackInput(job, reader); !checked) {
    LoopbackResult failed;
    failed.error = checked.error();
    return ConcludeLoopback(failed, command.options, output);
  }
  LoopbackCommand request = command;
  if (reader) request.fileRate = reader->rate();
  nlohmann::json answer;
  const int status = service.Ask(request, output, answer);
  // Without a device there is nothing to play through; the service said why.
  if (answer.is_null()) return status != 0 ? status : 1;
  const LoopbackDevice device = LoopbackDeviceFromJson(answer);
  if (!device.error.empty()) {
    LoopbackResult failed;
    failed.error = device.error;
    return ConcludeLoopback(failed, command.options, output);
  }
  if (command.options.bufferFramesGiven) {
    output.Err(
        "plugin-host: warning: --buffer-size is ignored through the running service: its cycles "
        "run at its own quantum (serve --buffer-size), which the report shows\n");
  }
  GraphIo io(device);
  return ConcludeLoopback(RunLoopbackStreams(device, job, reader, io, began, output.err()),
                          command.options, output);
}

}  // namespace plugin_host
