#include "loopback_job.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "audio_files.h"
#include "io_engine.h"
#include "loopback_plot.h"
#include "property_catalog.h"
#include "stream_client.h"
#include "text.h"

namespace plugin_host {
namespace {

bool DeviceListed(const Driver& driver) {
  const auto devices = driver.GetObjectList(kPlugInObject, Address(kAudioPlugInPropertyDeviceList));
  return std::find(devices.begin(), devices.end(), kDeviceID) != devices.end();
}

// The gain a volume control holds now: the one this host set, else what the device reports.
float CurrentGain(Session& session, AudioObjectID control) {
  if (const auto known = session.KnownGain(control)) return *known;
  const auto decibels =
      session.driver().GetValue<Float32>(control, Address(kAudioLevelControlPropertyDecibelValue));
  return decibels ? VolumeGainForDecibels(*decibels) : 1.0f;
}

void DrawProgress(std::ostream& err, double fraction) {
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kWidth);
  err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
      << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] " << std::setw(3)
      << static_cast<int>(fraction * 100) << "%" << std::flush;
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Adds the time of a scope to a phase.
class PhaseTimer {
 public:
  explicit PhaseTimer(double& phase) : phase_(phase), start_(Clock::now()) {}
  ~PhaseTimer() { phase_ += Since(start_); }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  double& phase_;
  Clock::time_point start_;
};

// Room for over five seconds at 48 kHz between the job and the IO thread (2 MB each way): in
// real time the job may fall behind for a moment without the device hearing it, and offline
// the two threads hand over in few, large steps.
constexpr std::size_t kRingFrames = 262144;
// Offline nothing waits for a clock: rings that stay in the cache and cost few pages to fault in.
constexpr std::size_t kOfflineRingFrames = 131072;

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code status;
  if (std::filesystem::equivalent(a, b, status)) return true;
  return std::filesystem::weakly_canonical(a, status) ==
         std::filesystem::weakly_canonical(b, status);
}

}  // namespace

Status OpenLoopbackInput(const LoopbackOptions& options, std::optional<AudioFileReader>& reader) {
  if (!(options.seconds >= kMinSeconds && options.seconds <= kMaxSeconds))
    return Fail("the length must be " + FormatSeconds(kMinSeconds) + " to " +
                FormatSeconds(kMaxSeconds) + " seconds");
  if (options.bufferFrames < kMinBufferFrames || options.bufferFrames > kMaxBufferFrames) {
    return Fail("the buffer size must be " + std::to_string(kMinBufferFrames) + " to " +
                std::to_string(kMaxBufferFrames) + " frames");
  }
  if (options.input && options.output && SameFile(*options.input, *options.output))
    return Fail("the recording " + options.output->string() + " would overwrite the input; " +
                "give another --output");
  if (options.plot) {
    if (Status plot = CheckPlotFile(*options.plot, options.writeRecording); !plot) return plot;
  }
  if (options.input) {
    try {
      reader.emplace(*options.input);
    } catch (const std::runtime_error& error) {
      return Fail(error.what());
    }
  }
  return {};
}

LoopbackDevice ConfigureLoopbackDevice(Session& session, const LoopbackOptions& options,
                                       std::optional<Float64> fileRate, std::ostream& err) {
  LoopbackDevice result;
  const Driver& driver = session.driver();
  auto fail = [&result](std::string why) {
    result.error = std::move(why);
    return std::move(result);
  };
  if (!DeviceListed(driver)) return fail("the box is released: set box bxon 1");

  std::optional<Float64> rate = options.rate;
  if (options.input && fileRate) {
    // Played at the file's own rate when the device has it; never resampled.
    if (rate && *rate != *fileRate) {
      err << "plugin-host: warning: " << options.input->string() << " is at " << *fileRate
          << " Hz and is played at " << *rate
          << " Hz as it is, not resampled: it sounds at another speed and pitch\n";
    } else if (!rate) {
      std::vector<std::byte> data;
      driver.Get(kDeviceID, Address(kAudioDevicePropertyAvailableNominalSampleRates), data);
      bool available = false;
      for (std::size_t at = 0; at + sizeof(AudioValueRange) <= data.size();
           at += sizeof(AudioValueRange)) {
        AudioValueRange range;
        std::memcpy(&range, data.data() + at, sizeof range);
        available = available || (*fileRate >= range.mMinimum && *fileRate <= range.mMaximum);
      }
      if (available)
        rate = *fileRate;
      else
        err << "plugin-host: warning: " << options.input->string() << " is at " << *fileRate
            << " Hz, which the device does not offer; it is played unresampled\n";
    }
  }
  if (rate) {
    if (std::string why = ChangeRate(session, *rate); !why.empty()) return fail(why);
  }
  result.rate = driver.NominalRate();

  const auto outVolume = DeviceControl(driver, ObjectKind::kVolume, false),
             inVolume = DeviceControl(driver, ObjectKind::kVolume, true);
  const auto outMute = DeviceControl(driver, ObjectKind::kMute, false),
             inMute = DeviceControl(driver, ObjectKind::kMute, true);
  try {
    const std::tuple<const std::optional<std::string>*, std::optional<AudioObjectID>, const char*>
        volumes[] = {{&options.outputVolume, outVolume, "--output-volume "},
                     {&options.inputVolume, inVolume, "--input-volume "}};
    for (const auto& [text, control, option] : volumes) {
      if (!*text) continue;
      if (!control) return fail("the device has no volume control for that side");
      const VolumeValue volume = ParseVolumeText(**text);
      std::vector<std::byte> data(sizeof volume.number);
      std::memcpy(data.data(), &volume.number, sizeof volume.number);
      const auto address = Address(volume.selector);
      if (const SetStatus set = session.Set(*control, address, data); set.status != 0) {
        return fail("the volume control refused " + **text + ": " +
                    RefusalText(driver, *control, address, set.status));
      }
      if (auto warning = VolumeClampWarning(driver, *control, volume, option + **text))
        err << "plugin-host: warning: " << *warning << "\n";
    }
  } catch (const std::invalid_argument& error) {
    return fail(error.what());
  }
  const std::pair<const std::optional<bool>*, std::optional<AudioObjectID>> mutes[] = {
      {&options.muteOutput, outMute}, {&options.muteInput, inMute}};
  for (const auto& [flag, control] : mutes) {
    if (!*flag) continue;
    if (!control) return fail("the device has no mute control for that side");
    const UInt32 value = **flag ? 1 : 0;
    std::vector<std::byte> data(sizeof value);
    std::memcpy(data.data(), &value, sizeof value);
    const auto address = Address(kAudioBooleanControlPropertyValue);
    if (const SetStatus set = session.Set(*control, address, data); set.status != 0) {
      return fail("the mute control refused the set: " +
                  RefusalText(driver, *control, address, set.status));
    }
  }
  result.gainOut = outVolume ? CurrentGain(session, *outVolume) : 1.0f;
  result.gainIn = inVolume ? CurrentGain(session, *inVolume) : 1.0f;
  auto muted = [&driver](std::optional<AudioObjectID> control) {
    return control && driver.GetValue<UInt32>(*control, Address(kAudioBooleanControlPropertyValue))
                              .value_or(0) != 0;
  };
  result.outputMuted = muted(outMute);
  result.inputMuted = muted(inMute);

  result.period =
      driver.GetValue<UInt32>(kDeviceID, Address(kAudioDevicePropertyZeroTimeStampPeriod))
          .value_or(16384);
  return result;
}

namespace {

// How long a run is: the signal, then long enough for all of it to come back.
struct RunLength {
  std::size_t signalFrames = 0;
  std::size_t tail = 0;  // frames recorded after the signal
  UInt64 cycles = 0;
  std::size_t recordFrames = 0;  // whole cycles
};

RunLength PlanRun(const LoopbackDevice& device, const LoopbackOptions& options,
                  const std::optional<AudioFileReader>& reader, const LoopbackIo& io) {
  RunLength length;
  length.signalFrames = reader
                            ? reader->frames()
                            : static_cast<std::size_t>(std::llround(options.seconds * device.rate));
  // Long enough for everything played to come back: the signal, then one zero time stamp period
  // (the device's clock runs its ring within it) and the delays of the device and of what
  // carries the cycles to it.
  const UInt32 frames = options.bufferFrames;
  length.tail = std::size_t{device.period} + 2 * std::size_t{io.LongestCycle(frames)};
  const std::size_t total = length.signalFrames + length.tail;
  length.cycles = (total + frames - 1) / frames;
  length.recordFrames = length.cycles * frames;
  return length;
}

// One run of the streams: the signal's thread fills the play ring, the IO thread plays and
// records, the writer's thread files the recording, and the job's thread analyses both rings
// as they pass and gives their frames back once everyone is done with them.
class StreamRun {
 public:
  StreamRun(const LoopbackDevice& device, const LoopbackOptions& options,
            std::optional<AudioFileReader>& reader, LoopbackIo& io, std::ostream& err)
      : options_(options),
        reader_(reader),
        io_(io),
        err_(err),
        length_(PlanRun(device, options, reader, io)),
        recordLimit_(length_.recordFrames),
        ringFrames_(options.offline ? kOfflineRingFrames : kRingFrames),
        client_(ringFrames_, options.offline, length_.recordFrames),
        plays_(client_.playRing()),
        records_(client_.recordRing()),
        timings_(result_.timings) {
    result_.rate = device.rate;
    result_.bufferFrames = options.bufferFrames;
    result_.gainOut = device.gainOut;
    result_.gainIn = device.gainIn;
    result_.outputMuted = device.outputMuted;
    result_.inputMuted = device.inputMuted;
  }
  ~StreamRun() {
    StopWriter();
    StopSignal();
  }
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;

  LoopbackResult Run(Clock::time_point began) {
    WarnOfDroppedChannels();
    if (Status opened = OpenRecording(); !opened) return Failed(opened.error());
    analyser_.emplace(AnalysisOptionsOf());
    StartSignal();
    WaitForFirstStretch();
    if (signalFailed_.load()) return Failed(signalError_);

    timings_.setUp = Since(began);
    const auto runStart = Clock::now();
    if (Status started = io_.Start(client_, length_.cycles); !started)
      return Failed(started.error());
    StartWriter();
    std::string failure = Stream();
    client_.Cancel();
    io_.Stop();
    StopWriter();
    StopSignal();
    if (failure.empty() && writerFailed_.load()) failure = writerError_;
    timings_.run = Since(runStart);
    io_.Collect(result_);
    if (result_.interruptedBy != 0) return Failed(Interruption());
    if (!failure.empty()) return Failed(failure);
    WarnIfCutShort();
    if (Status finished = Finish(); !finished) return Failed(finished.error());
    result_.ok = true;
    return std::move(result_);
  }

 private:
  LoopbackResult Failed(std::string why) {
    // The threads write into the result: they end before it is handed over.
    StopWriter();
    StopSignal();
    result_.error = std::move(why);
    return std::move(result_);
  }

  void WarnOfDroppedChannels() const {
    if (!reader_ || reader_->channels() <= kChannels) return;
    err_ << "plugin-host: warning: " << options_.input->string() << " has " << reader_->channels()
         << " channels: only the first two are played, channels 3 to " << reader_->channels()
         << " are dropped\n";
  }

  // Opened before any IO, so that a place that cannot be written fails first.
  Status OpenRecording() {
    if (!options_.writeRecording) return {};
    if (options_.output) {
      result_.recording = *options_.output;
    } else {
      try {
        defaultFolder_ = RecordingsFolder();
      } catch (const std::runtime_error& error) {
        return Fail(error.what());
      }
      result_.recording = NewRecordingPath(*defaultFolder_);
    }
    if (Status opened = recording_.emplace().Open(result_.recording, result_.rate); !opened)
      return Fail("cannot write " + result_.recording.string() + ": " + opened.error());
    return {};
  }

  AnalysisOptions AnalysisOptionsOf() const {
    AnalysisOptions analysis;
    analysis.gainOut = result_.outputMuted ? 0.0f : result_.gainOut;
    analysis.gainIn = result_.inputMuted ? 0.0f : result_.gainIn;
    analysis.maxLag = length_.tail;
    analysis.keepContext = options_.keepContext;
    analysis.lead = ringFrames_;
    return analysis;
  }

  // The signal is made (or read from its file) on a thread of its own, into the play ring ahead
  // of the IO thread, in stretches small enough to be still in the cache when the IO thread and
  // the analysis read them.
  void StartSignal() {
    signal_ = std::thread([this] { MakeSignal(); });
  }

  void MakeSignal() {
    constexpr std::size_t kSignalStretch = 8192;
    const UInt32 frames = options_.bufferFrames;
    std::size_t produced = 0, end = length_.signalFrames;
    while (produced < end && !signalStop_.load()) {
      const auto region = plays_.WriteRegion();
      const std::size_t n = std::min({region.size() / kChannels, end - produced, kSignalStretch});
      if (n == 0) {
        const std::uint32_t seen = signalBell_.Prepare();
        if (plays_.writable() > 0 || signalStop_.load()) {
          signalBell_.Cancel();
          continue;
        }
        signalBell_.Wait(seen, std::chrono::milliseconds(50));
        continue;
      }
      std::size_t got = n;
      {
        PhaseTimer timer(timings_.signal);
        if (reader_) {
          try {
            got = reader_->ReadStereo(region.data(), n);
          } catch (const std::runtime_error& error) {
            signalError_ = error.what();
            signalFailed_.store(true);
            break;
          }
        } else {
          generator_.Fill(region.data(), n);
        }
      }
      produced += got;
      if (got < n) {
        // The input held fewer frames than it said (a FIFO's header promised more): the run
        // ends once they are back.
        end = produced;
        recordLimit_.store(
            std::min(length_.recordFrames, (end + length_.tail + frames - 1) / frames * frames));
      }
      // Offline the job takes the played frames when it wakes for recorded ones; only the IO
      // thread may be waiting for these. In real time the job waits for the first stretch.
      client_.Played(got);
      if (!options_.offline) client_.jobBell().Ring();
    }
    signalWhole_.store(produced >= end);
    if (!signalFailed_.load()) client_.EndOfSignal();
    signalDone_.store(true);
    client_.jobBell().Ring();
  }

  void StopSignal() {
    signalStop_.store(true);
    signalBell_.Ring();
    if (signal_.joinable()) signal_.join();
  }

  // In real time the device must not wait for the first stretch; offline the IO thread waits.
  void WaitForFirstStretch() {
    const std::size_t first = std::min(length_.signalFrames, ringFrames_);
    while (!options_.offline && !signalDone_.load() && plays_.written() < first) {
      const std::uint32_t seen = client_.jobBell().Prepare();
      if (signalDone_.load() || plays_.written() >= first) {
        client_.jobBell().Cancel();
        break;
      }
      client_.jobBell().Wait(seen, std::chrono::milliseconds(50));
    }
  }

  // The recording goes to its file on a thread of its own, from the ring the analysis reads.
  void StartWriter() {
    if (recording_) writer_ = std::thread([this] { WriteRecording(); });
  }

  void WriteRecording() {
    for (;;) {
      const std::size_t at = filed_.load();
      const auto region = records_.RegionFrom(at);
      if (region.empty()) {
        if (writerStop_.load()) break;
        const std::uint32_t seen = writerBell_.Prepare();
        if (!records_.RegionFrom(at).empty() || writerStop_.load()) {
          writerBell_.Cancel();
          continue;
        }
        writerBell_.Wait(seen, std::chrono::milliseconds(50));
        continue;
      }
      PhaseTimer timer(timings_.writing);
      if (Status wrote = recording_->Write(region.data(), region.size() / kChannels); !wrote) {
        writerError_ = "cannot write " + result_.recording.string() + ": " + wrote.error();
        writerFailed_.store(true);
        client_.jobBell().Ring();
        break;
      }
      filed_.store(at + region.size() / kChannels);
      client_.jobBell().Ring();
    }
  }

  void StopWriter() {
    writerStop_.store(true);
    writerBell_.Ring();
    if (writer_.joinable()) writer_.join();
  }

  // Played frames go back to the signal's thread in large steps, so that the job does not wake
  // for every cycle the IO thread plays.
  std::size_t PlayReleaseStep() const { return ringFrames_ / 4; }
  std::size_t PlayedDone() const { return std::min(analysedPlayed_, client_.playedFrames()); }
  // Recorded frames both the analysis and the writer are done with.
  std::size_t RecordedDone() const {
    return recording_ ? std::min(consumed_, filed_.load()) : consumed_;
  }

  void Release() {
    if (const std::size_t done = RecordedDone(); done > records_.released()) {
      records_.ReleaseTo(done);
      client_.RingIo();
    }
    if (PlayedDone() >= plays_.released() + PlayReleaseStep()) {
      plays_.ReleaseTo(PlayedDone());
      signalBell_.Ring();
    }
  }

  // Gives the analysis what a ring holds from position on (add: the analyser's side for it);
  // true when there was any.
  template <typename Add>
  bool Analyse(const FrameRing& ring, std::size_t& position, std::vector<float>& kept, Add add) {
    bool any = false;
    for (auto region = ring.RegionFrom(position); !region.empty();
         region = ring.RegionFrom(position)) {
      {
        PhaseTimer timer(timings_.analysis);
        add(region);
      }
      if (options_.keepSignals) kept.insert(kept.end(), region.begin(), region.end());
      position += region.size() / kChannels;
      any = true;
    }
    return any;
  }

  bool AnalysePlayed() {
    return Analyse(plays_, analysedPlayed_, result_.played,
                   [this](std::span<const float> region) { analyser_->AddPlayed(region); });
  }

  // Each stretch analysed may go to the file too: the writer is told.
  bool AnalyseRecorded() {
    return Analyse(records_, consumed_, result_.recorded, [this](std::span<const float> region) {
      analyser_->AddRecorded(region);
      writerBell_.Ring();
    });
  }

  // Whether there is something for the job to do without waiting.
  bool JobHasWork() const {
    return !records_.RegionFrom(consumed_).empty() || !plays_.RegionFrom(analysedPlayed_).empty() ||
           writerFailed_.load() || signalFailed_.load() ||
           (recording_ && RecordedDone() > records_.released()) ||
           PlayedDone() >= plays_.released() + PlayReleaseStep();
  }

  void DrawProgressNow() const {
    DrawProgress(err_, static_cast<double>(consumed_) / static_cast<double>(length_.recordFrames));
  }

  // The job's thread until every frame is recorded and analysed: empty, or why it stopped.
  std::string Stream() {
    const std::size_t total = length_.signalFrames + length_.tail;
    const bool bar =
        options_.progress && ::isatty(STDERR_FILENO) && (!options_.offline || total > 10 * 48000);
    const auto seconds = static_cast<double>(total) / result_.rate;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 2000) + 60000);
    auto lastBar = Clock::now();
    std::string failure;
    while (consumed_ + client_.overrunFrames() < recordLimit_.load()) {
      if (options_.stop && options_.stop->load() != 0) {
        result_.interruptedBy = options_.stop->load();
        break;
      }
      if (signalFailed_.load()) {
        failure = signalError_;
        break;
      }
      if (writerFailed_.load()) {
        failure = writerError_;
        break;
      }
      bool progressed = false;
      // The played frames first: a recorded frame is compared once its played one is known. The
      // analysis may need a library that cannot be loaded: the run then stops with the reason.
      try {
        progressed = AnalysePlayed();
        progressed = AnalyseRecorded() || progressed;
      } catch (const std::runtime_error& error) {
        failure = error.what();
        break;
      }
      const std::size_t releasedBefore = records_.released();
      Release();
      if (progressed || records_.released() != releasedBefore) continue;
      if (bar && Clock::now() - lastBar > std::chrono::milliseconds(100)) {
        DrawProgressNow();
        lastBar = Clock::now();
      }
      if (Clock::now() >= deadline) {
        failure = "the IO cycles did not finish in time";
        break;
      }
      PhaseTimer timer(timings_.waiting);
      const std::uint32_t seen = client_.jobBell().Prepare();
      if (JobHasWork()) {
        client_.jobBell().Cancel();
        continue;
      }
      client_.jobBell().Wait(seen, std::chrono::milliseconds(50));
    }
    if (bar) {
      DrawProgressNow();
      err_ << "\n";
    }
    return failure;
  }

  std::string Interruption() const {
    return std::string("interrupted by ") +
           (result_.interruptedBy == SIGTERM ? "SIGTERM" : "SIGINT") + ": IO stopped" +
           (recording_ ? "; the unfinished recording was removed" : "");
  }

  void WarnIfCutShort() const {
    if (reader_ && signalWhole_.load() && plays_.written() < reader_->announcedFrames()) {
      err_ << "plugin-host: warning: " << options_.input->string() << " is cut short: it holds "
           << plays_.written() << " of the " << reader_->announcedFrames()
           << " frames its header announces; those are played\n";
    }
  }

  // After IO: the analysis completed, the recording finished and the default folder pruned.
  Status Finish() {
    result_.underrunFrames = client_.underrunFrames();
    result_.overrunFrames = client_.overrunFrames();
    try {
      // The last of the signal may have been made after the job last looked.
      AnalysePlayed();
      PhaseTimer timer(timings_.analysis);
      result_.analysis = analyser_->Finish();
    } catch (const std::runtime_error& error) {
      return Fail(error.what());
    }
    result_.playedFrames = result_.analysis.playedFrames;
    result_.recordedFrames = result_.analysis.recordedFrames;
    if (options_.keepContext) result_.context = analyser_->context();
    if (recording_) {
      PhaseTimer timer(timings_.writing);
      if (Status finished = recording_->Finish(); !finished)
        return Fail("cannot write " + result_.recording.string() + ": " + finished.error());
    }
    if (defaultFolder_) PruneRecordings(*defaultFolder_);
    return {};
  }

  const LoopbackOptions& options_;
  std::optional<AudioFileReader>& reader_;
  LoopbackIo& io_;
  std::ostream& err_;
  LoopbackResult result_;
  const RunLength length_;
  std::atomic<std::size_t> recordLimit_;  // lowered when the input ends early
  const std::size_t ringFrames_;
  StreamClient client_;
  FrameRing& plays_;
  FrameRing& records_;
  LoopbackTimings& timings_;
  std::optional<AudioFileWriter> recording_;
  std::optional<std::filesystem::path> defaultFolder_;
  std::optional<LoopbackAnalyser> analyser_;
  TestSignalGenerator generator_;

  std::thread signal_;
  std::atomic<bool> signalStop_{false}, signalDone_{false}, signalFailed_{false},
      signalWhole_{false};
  std::string signalError_;
  Doorbell signalBell_;

  std::thread writer_;
  std::atomic<std::size_t> filed_{0};
  std::atomic<bool> writerStop_{false}, writerFailed_{false};
  std::string writerError_;
  Doorbell writerBell_;

  std::size_t consumed_ = 0, analysedPlayed_ = 0;  // by the job's thread
};

}  // namespace

LoopbackResult RunLoopbackStreams(const LoopbackDevice& device, const LoopbackOptions& options,
                                  std::optional<AudioFileReader>& reader, LoopbackIo& io,
                                  std::chrono::steady_clock::time_point began, std::ostream& err) {
  StreamRun run(device, options, reader, io, err);
  return run.Run(began);
}

namespace {

// The host's own IO engine runs the cycles.
class EngineIo : public LoopbackIo {
 public:
  EngineIo(Session& session, const LoopbackOptions& options)
      : session_(session), options_(options) {}

  UInt32 LongestCycle(UInt32 bufferFrames) const override { return bufferFrames; }

  Status Start(IoClient& client, UInt64 cycles) override {
    engine_.emplace(session_.driver(), client);
    session_.UseEngine(&*engine_);
    IoSettings settings;
    settings.bufferFrames = options_.bufferFrames;
    settings.offline = options_.offline;
    settings.maxCycles = cycles;
    if (const OSStatus status = engine_->Start(settings); status != 0) {
      session_.UseEngine(nullptr);
      engine_.reset();
      return Fail("IO did not start: " + StatusWords(status));
    }
    return {};
  }

  void Stop() override {
    engine_->Stop();
    session_.UseEngine(nullptr);
  }

  void Collect(LoopbackResult& result) override {
    const IoStats stats = engine_->stats();
    const UInt32 frames = options_.bufferFrames;
    result.timings.ioBusy = stats.busy.count();
    result.cycles = stats.cycles;
    result.missedCycles = stats.missedCycles;
    result.lateness.assign(stats.lateness.begin(), stats.lateness.end());
    result.latenessBinSeconds = frames / result.rate / kLatenessBinsPerBuffer;
    result.realTimeFactor = stats.busy.count() > 0 ? static_cast<double>(stats.cycles * frames) /
                                                         result.rate / stats.busy.count()
                                                   : 0;
  }

 private:
  Session& session_;
  const LoopbackOptions& options_;
  std::optional<IoEngine> engine_;
};

}  // namespace

LoopbackResult RunLoopbackJob(Session& session, const LoopbackOptions& options, std::ostream& err) {
  std::optional<AudioFileReader> reader;
  const Status checked = OpenLoopbackInput(options, reader);
  return RunLoopbackJob(session, options, checked, reader, err);
}

LoopbackResult RunLoopbackJob(Session& session, const LoopbackOptions& options,
                              const Status& checked, std::optional<AudioFileReader>& reader,
                              std::ostream& err) {
  const auto began = Clock::now();
  LoopbackResult failed;
  if (!checked) {
    failed.error = checked.error();
    return failed;
  }
  if (options.offline && !kVirtualHostClock) {
    failed.error = "--offline needs a host clock driven by hand, which this system does not have";
    return failed;
  }
  LoopbackDevice device = ConfigureLoopbackDevice(
      session, options, reader ? std::optional<Float64>(reader->rate()) : std::nullopt, err);
  if (!device.error.empty()) {
    failed.error = std::move(device.error);
    return failed;
  }
  EngineIo io(session, options);
  return RunLoopbackStreams(device, options, reader, io, began, err);
}

}  // namespace plugin_host
