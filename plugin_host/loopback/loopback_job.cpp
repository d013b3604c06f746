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

LoopbackResult RunLoopbackStreams(const LoopbackDevice& device, const LoopbackOptions& options,
                                  std::optional<AudioFileReader>& reader, LoopbackIo& io,
                                  std::chrono::steady_clock::time_point began, std::ostream& err) {
  LoopbackResult result;
  auto fail = [&result](std::string why) {
    result.error = std::move(why);
    return std::move(result);
  };
  result.rate = device.rate;
  result.bufferFrames = options.bufferFrames;
  result.gainOut = device.gainOut;
  result.gainIn = device.gainIn;
  result.outputMuted = device.outputMuted;
  result.inputMuted = device.inputMuted;
  if (reader && reader->channels() > kChannels) {
    err << "plugin-host: warning: " << options.input->string() << " has " << reader->channels()
        << " channels: only the first two are played, channels 3 to " << reader->channels()
        << " are dropped\n";
  }
  const std::size_t signalFrames =
      reader ? reader->frames()
             : static_cast<std::size_t>(std::llround(options.seconds * result.rate));
  // Long enough for everything played to come back: the signal, then one zero time stamp period
  // (the device's clock runs its ring within it) and the delays of the device and of what
  // carries the cycles to it.
  const UInt32 frames = options.bufferFrames;
  const std::size_t tail = std::size_t{device.period} + 2 * std::size_t{io.LongestCycle(frames)};
  const std::size_t total = signalFrames + tail;
  const UInt64 cycles = (total + frames - 1) / frames;
  const std::size_t recordFrames = cycles * frames;
  std::atomic<std::size_t> recordLimit{recordFrames};

  std::optional<AudioFileWriter> recording;
  std::optional<std::filesystem::path> defaultFolder;
  if (options.writeRecording) {
    if (options.output) {
      result.recording = *options.output;
    } else {
      try {
        defaultFolder = RecordingsFolder();
      } catch (const std::runtime_error& error) {
        return fail(error.what());
      }
      result.recording = NewRecordingPath(*defaultFolder);
    }
    if (Status opened = recording.emplace().Open(result.recording, result.rate); !opened)
      return fail("cannot write " + result.recording.string() + ": " + opened.error());
  }

  AnalysisOptions analysisOptions;
  analysisOptions.gainOut = result.outputMuted ? 0.0f : result.gainOut;
  analysisOptions.gainIn = result.inputMuted ? 0.0f : result.gainIn;
  analysisOptions.maxLag = tail;
  analysisOptions.keepContext = options.keepContext;
  const std::size_t ringFrames = options.offline ? kOfflineRingFrames : kRingFrames;
  analysisOptions.lead = ringFrames;
  LoopbackAnalyser analyser(analysisOptions);
  LoopbackTimings& timings = result.timings;
  TestSignalGenerator generator;

  StreamClient client(ringFrames, options.offline, recordFrames);
  FrameRing& plays = client.playRing();
  FrameRing& records = client.recordRing();

  // The signal is made (or read from its file) on a thread of its own, into the play ring ahead
  // of the IO thread, in stretches small enough to be still in the cache when the IO thread and
  // the analysis read them. The job gives the ring's frames back once both are done with them.
  constexpr std::size_t kSignalStretch = 8192;
  std::atomic<bool> signalStop{false}, signalDone{false}, signalFailed{false}, signalWhole{false};
  std::string signalError;
  Doorbell signalBell;
  std::thread signal([&] {
    std::size_t produced = 0, end = signalFrames;
    while (produced < end && !signalStop.load()) {
      const auto region = plays.WriteRegion();
      const std::size_t n = std::min({region.size() / kChannels, end - produced, kSignalStretch});
      if (n == 0) {
        const std::uint32_t seen = signalBell.Prepare();
        if (plays.writable() > 0 || signalStop.load()) {
          signalBell.Cancel();
          continue;
        }
        signalBell.Wait(seen, std::chrono::milliseconds(50));
        continue;
      }
      std::size_t got = n;
      {
        PhaseTimer timer(timings.signal);
        if (reader) {
          try {
            got = reader->ReadStereo(region.data(), n);
          } catch (const std::runtime_error& error) {
            signalError = error.what();
            signalFailed.store(true);
            break;
          }
        } else {
          generator.Fill(region.data(), n);
        }
      }
      produced += got;
      if (got < n) {
        // The input held fewer frames than it said (a FIFO's header promised more): the run
        // ends once they are back.
        end = produced;
        recordLimit.store(std::min(recordFrames, (end + tail + frames - 1) / frames * frames));
      }
      // Offline the job takes the played frames when it wakes for recorded ones; only the IO
      // thread may be waiting for these. In real time the job waits for the first stretch.
      client.Played(got);
      if (!options.offline) client.jobBell().Ring();
    }
    signalWhole.store(produced >= end);
    if (!signalFailed.load()) client.EndOfSignal();
    signalDone.store(true);
    client.jobBell().Ring();
  });
  auto stopSignal = [&] {
    signalStop.store(true);
    signalBell.Ring();
    if (signal.joinable()) signal.join();
  };
  // In real time the device must not wait for the first stretch; offline the IO thread waits.
  while (!options.offline && !signalDone.load() &&
         plays.written() < std::min(signalFrames, ringFrames)) {
    const std::uint32_t seen = client.jobBell().Prepare();
    if (signalDone.load() || plays.written() >= std::min(signalFrames, ringFrames)) {
      client.jobBell().Cancel();
      break;
    }
    client.jobBell().Wait(seen, std::chrono::milliseconds(50));
  }
  if (signalFailed.load()) {
    stopSignal();
    return fail(signalError);
  }

  timings.setUp = Since(began);
  const auto runStart = Clock::now();
  if (Status started = io.Start(client, cycles); !started) {
    stopSignal();
    return fail(started.error());
  }
  const bool bar =
      options.progress && ::isatty(STDERR_FILENO) && (!options.offline || total > 10 * 48000);
  const auto seconds = static_cast<double>(total) / result.rate;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 2000) + 60000);
  std::size_t consumed = 0, analysedPlayed = 0;
  std::string failure;
  auto lastBar = Clock::now();

  // The recording goes to its file on a thread of its own, from the ring the analysis reads;
  // the ring's frames are given back once both are done with them.
  std::atomic<std::size_t> filed{0};
  std::atomic<bool> writerStop{false}, writerFailed{false};
  std::string writerError;
  Doorbell writerBell;
  std::thread writer;
  if (recording) {
    writer = std::thread([&] {
      for (;;) {
        const std::size_t at = filed.load();
        const auto region = records.RegionFrom(at);
        if (region.empty()) {
          if (writerStop.load()) break;
          const std::uint32_t seen = writerBell.Prepare();
          if (!records.RegionFrom(at).empty() || writerStop.load()) {
            writerBell.Cancel();
            continue;
          }
          writerBell.Wait(seen, std::chrono::milliseconds(50));
          continue;
        }
        PhaseTimer timer(timings.writing);
        if (Status wrote = recording->Write(region.data(), region.size() / kChannels); !wrote) {
          writerError = "cannot write " + result.recording.string() + ": " + wrote.error();
          writerFailed.store(true);
          client.jobBell().Ring();
          break;
        }
        filed.store(at + region.size() / kChannels);
        client.jobBell().Ring();
      }
    });
  }
  // Played frames go back to the signal's thread in large steps, so that the job does not wake
  // for every cycle the IO thread plays.
  const std::size_t playReleaseStep = ringFrames / 4;
  auto playedDone = [&] { return std::min(analysedPlayed, client.playedFrames()); };
  auto release = [&] {
    const std::size_t done = recording ? std::min(consumed, filed.load()) : consumed;
    if (done > records.released()) {
      records.ReleaseTo(done);
      client.RingIo();
    }
    if (playedDone() >= plays.released() + playReleaseStep) {
      plays.ReleaseTo(playedDone());
      signalBell.Ring();
    }
  };
  // Gives the analysis the played frames made so far.
  auto analysePlayed = [&] {
    bool any = false;
    for (auto region = plays.RegionFrom(analysedPlayed); !region.empty();
         region = plays.RegionFrom(analysedPlayed)) {
      {
        PhaseTimer timer(timings.analysis);
        analyser.AddPlayed(region);
      }
      if (options.keepSignals)
        result.played.insert(result.played.end(), region.begin(), region.end());
      analysedPlayed += region.size() / kChannels;
      any = true;
    }
    return any;
  };
  auto stopWriter = [&] {
    writerStop.store(true);
    writerBell.Ring();
    if (writer.joinable()) writer.join();
  };

  while (consumed + client.overrunFrames() < recordLimit.load()) {
    if (options.stop && options.stop->load() != 0) {
      result.interruptedBy = options.stop->load();
      break;
    }
    if (signalFailed.load()) {
      failure = signalError;
      break;
    }
    if (writerFailed.load()) {
      failure = writerError;
      break;
    }
    bool progressed = false;
    // The played frames first: a recorded frame is compared once its played one is known. The
    // analysis may need a library that cannot be loaded: the run then stops with the reason.
    try {
      progressed = analysePlayed();
      for (auto region = records.RegionFrom(consumed); !region.empty();
           region = records.RegionFrom(consumed)) {
        {
          PhaseTimer timer(timings.analysis);
          analyser.AddRecorded(region);
        }
        if (options.keepSignals)
          result.recorded.insert(result.recorded.end(), region.begin(), region.end());
        consumed += region.size() / kChannels;
        writerBell.Ring();
        progressed = true;
      }
    } catch (const std::runtime_error& error) {
      failure = error.what();
      break;
    }
    const std::size_t releasedBefore = records.released();
    release();
    if (progressed || records.released() != releasedBefore) continue;
    if (bar && Clock::now() - lastBar > std::chrono::milliseconds(100)) {
      DrawProgress(err, static_cast<double>(consumed) / static_cast<double>(recordFrames));
      lastBar = Clock::now();
    }
    if (Clock::now() >= deadline) {
      failure = "the IO cycles did not finish in time";
      break;
    }
    PhaseTimer timer(timings.waiting);
    const std::uint32_t seen = client.jobBell().Prepare();
    if (!records.RegionFrom(consumed).empty() || !plays.RegionFrom(analysedPlayed).empty() ||
        writerFailed.load() || signalFailed.load() ||
        (recording && std::min(consumed, filed.load()) > records.released()) ||
        playedDone() >= plays.released() + playReleaseStep) {
      client.jobBell().Cancel();
      continue;
    }
    client.jobBell().Wait(seen, std::chrono::milliseconds(50));
  }
  if (bar) {
    DrawProgress(err, static_cast<double>(consumed) / static_cast<double>(recordFrames));
    err << "\n";
  }
  client.Cancel();
  io.Stop();
  stopWriter();
  stopSignal();
  if (failure.empty() && writerFailed.load()) failure = writerError;
  timings.run = Since(runStart);
  io.Collect(result);
  if (result.interruptedBy != 0) {
    return fail(std::string("interrupted by ") +
                (result.interruptedBy == SIGTERM ? "SIGTERM" : "SIGINT") + ": IO stopped" +
                (recording ? "; the unfinished recording was removed" : ""));
  }
  if (!failure.empty()) return fail(failure);
  if (reader && signalWhole.load() && plays.written() < reader->announcedFrames()) {
    err << "plugin-host: warning: " << options.input->string() << " is cut short: it holds "
        << plays.written() << " of the " << reader->announcedFrames()
        << " frames its header announces; those are played\n";
  }

  result.underrunFrames = client.underrunFrames();
  result.overrunFrames = client.overrunFrames();
  try {
    // The last of the signal may have been made after the job last looked.
    analysePlayed();
    PhaseTimer timer(timings.analysis);
    result.analysis = analyser.Finish();
  } catch (const std::runtime_error& error) {
    return fail(error.what());
  }
  result.playedFrames = result.analysis.playedFrames;
  result.recordedFrames = result.analysis.recordedFrames;
  if (options.keepContext) result.context = analyser.context();

  if (recording) {
    PhaseTimer timer(timings.writing);
    if (Status finished = recording->Finish(); !finished)
      return fail("cannot write " + result.recording.string() + ": " + finished.error());
  }
  if (defaultFolder) PruneRecordings(*defaultFolder);
  result.ok = true;
  return result;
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
