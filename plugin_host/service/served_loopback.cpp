#include "served_loopback.h"

#include <sstream>
#include <stdexcept>

#include "command_common.h"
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
    if (std::string why = loop_->Start(std::chrono::seconds(5)); !why.empty()) {
      loop_.reset();
      return Fail(why);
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

std::optional<LoopbackResult> RunServedLoopbackJob(const CommonOptions& common,
                                                   const LoopbackOptions& options,
                                                   const Status& checked,
                                                   std::optional<AudioFileReader>& reader,
                                                   std::ostream& err) {
  const auto began = std::chrono::steady_clock::now();
  LoopbackResult failed;
  // Options that are wrong whatever the device holds change nothing on it: the service is only
  // asked whether it runs.
  nlohmann::json request = LoopbackDeviceRequest(
      options, reader ? std::optional<Float64>(reader->rate()) : std::nullopt);
  if (!checked) request = {{"check", true}};
  std::ostringstream answer;
  if (!ForwardToService(common, "loopback", std::move(request), answer, err)) return std::nullopt;
  if (!checked) {
    failed.error = checked.error();
    return failed;
  }
  const auto json = nlohmann::json::parse(answer.str(), nullptr, false);
  LoopbackDevice device = LoopbackDeviceFromJson(json.is_object() ? json : nlohmann::json{});
  if (!device.error.empty()) {
    failed.error = device.error;
    return failed;
  }
  if (options.bufferFramesGiven) {
    err << "plugin-host: warning: --buffer-size is ignored through the running service: its "
           "cycles run at its own quantum (serve --buffer-size), which the report shows\n";
  }
  GraphIo io(device);
  return RunLoopbackStreams(device, options, reader, io, began, err);
}

}  // namespace plugin_host
