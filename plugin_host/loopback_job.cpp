/*
 * Runs one loopback measurement: plays a file or the built-in signal through the device, records
 * what comes back and compares the two. RunLoopbackJob checks the options, settles the sample
 * rate, sets volumes and mutes, and only then reads back the rate and gains, because the signal's
 * length and the expected samples depend on them. LoopbackClient holds the whole signal and the
 * whole recording in memory and serves the IO cycles, while the calling thread waits and draws
 * progress. The engine must be stopped before the recording is taken, as the client's buffers are
 * not synchronised. WavWriter keeps the file only if the recording was written in full.
 */
#include "loopback_job.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "command_common.h"
#include "io_engine.h"
#include "property_catalog.h"

namespace plugin_host {
namespace {

// Plays the signal, then silence; records every cycle. Buffers are sized before IO starts.
class LoopbackClient : public IoClient {
 public:
  // Keeps a reference to the signal, which must outlive the client. The recording gets its full
  // size here, so Record need not allocate during a cycle.
  LoopbackClient(const std::vector<float>& signal, std::size_t recordFrames)
      : signal_(signal), recorded_(recordFrames * kChannels, 0.0f) {}

  void Play(float* mix, UInt32 frames) override {
    const std::size_t samples = std::size_t{frames} * kChannels;
    const std::size_t available =
        played_ < signal_.size() ? std::min(samples, signal_.size() - played_) : 0;
    std::copy_n(signal_.data() + played_, available, mix);
    std::fill(mix + available, mix + samples, 0.0f);
    played_ += available;
  }
  void Record(const float* input, UInt32 frames) override {
    // Clamped to the room left, so a cycle beyond the planned count adds nothing instead of
    // writing past the end.
    const std::size_t samples =
        std::min(std::size_t{frames} * kChannels, recorded_.size() - written_);
    std::copy_n(input, samples, recorded_.data() + written_);
    written_ += samples;
    // Lets another thread follow the progress during the run. It orders no access to the samples
    // themselves, so relaxed is enough.
    recordedTotal_.store(written_ / kChannels, std::memory_order_relaxed);
  }
  std::size_t recordedFrames() const { return recordedTotal_.load(std::memory_order_relaxed); }
  // For use after IO has stopped: written_ and recorded_ are plain members that Record changes. A
  // run that ended early yields only the frames that arrived.
  std::vector<float> TakeRecording() {
    recorded_.resize(written_);
    return std::move(recorded_);
  }

 private:
  const std::vector<float>& signal_;
  std::size_t played_ = 0;
  std::vector<float> recorded_;
  std::size_t written_ = 0;
  std::atomic<std::size_t> recordedTotal_{0};
};

std::filesystem::path DefaultRecordingPath() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The time has a resolution of one second; the process id keeps apart two processes that start
  // within the same second.
  return std::filesystem::temp_directory_path() / "zentavo-plugin-host" /
         ("loopback-" + std::string(stamp) + "-" + std::to_string(::getpid()) + ".wav");
}

// Throws std::runtime_error when the file cannot be opened or yields no frames. The result is
// sized by the frames really read, not by the count in the header, so a short read adds no silence
// at the end.
std::vector<float> ReadAudioFile(const std::filesystem::path& file, Float64& rate) {
  SF_INFO info{};
  SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
  if (sound == nullptr)
    throw std::runtime_error("cannot read " + file.string() + ": " + sf_strerror(nullptr));
  std::vector<float> frames(static_cast<std::size_t>(info.frames) *
                            static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(sound, frames.data(), info.frames);
  sf_close(sound);
  if (got <= 0) throw std::runtime_error(file.string() + " holds no audio frames");
  rate = info.samplerate;
  // Mono is played on both channels; beyond two channels only the first two are played.
  std::vector<float> stereo(static_cast<std::size_t>(got) * kChannels);
  const auto channels = static_cast<std::size_t>(info.channels);
  // Steps through the file by its own channel count: in a six-channel file frame 2 takes samples
  // 12 and 13, in a mono file sample 2 twice.
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    stereo[i * 2] = frames[i * channels];
    stereo[i * 2 + 1] = frames[i * channels + (channels > 1 ? 1 : 0)];
  }
  return stereo;
}

// A float WAV opened before the run, so that a place that cannot be written fails before any IO.
// A recording never finished is removed.
class WavWriter {
 public:
  WavWriter(std::filesystem::path file, Float64 rate, std::string& error) : file_(std::move(file)) {
    std::error_code ignored;
    // An error here is not reported by itself: without the directory the open below fails and
    // gives the reason.
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ignored);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(kChannels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    sound_ = sf_open(file_.c_str(), SFM_WRITE, &info);
    if (sound_ == nullptr) error = sf_strerror(nullptr);
  }
  ~WavWriter() {
    // Nothing was opened, so whatever already stands at that path is left alone.
    if (sound_ == nullptr) return;
    sf_close(sound_);
    if (!finished_) {
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
    }
  }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open() const { return sound_ != nullptr; }

  bool Write(const std::vector<float>& samples, std::string& error) {
    const auto frames = static_cast<sf_count_t>(samples.size() / kChannels);
    // Needs open() to be true. A short write leaves finished_ false, and the destructor then
    // removes the partial file.
    finished_ = sf_writef_float(sound_, samples.data(), frames) == frames;
    if (!finished_) error = sf_strerror(sound_);
    return finished_;
  }

 private:
  std::filesystem::path file_;
  SNDFILE* sound_ = nullptr;
  bool finished_ = false;
};

// The device's control of a kind on one side, from the device's own list: the object tree does
// not reach the device while the box is released.
std::optional<AudioObjectID> DeviceControl(const Driver& driver, ObjectKind kind, bool input) {
  const AudioObjectPropertyScope scope =
      input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
  for (AudioObjectID control :
       driver.GetObjectList(kDeviceID, Address(kAudioObjectPropertyControlList))) {
    // A control that does not report its scope gives an empty optional, which equals neither
    // scope, so it is passed over. The first match wins.
    if (KindOfObject(driver, control) == kind &&
        driver.GetValue<UInt32>(control, Address(kAudioControlPropertyScope)) == scope)
      return control;
  }
  return std::nullopt;
}

bool DeviceListed(const Driver& driver) {
  const auto devices = driver.GetObjectList(kPlugInObject, Address(kAudioPlugInPropertyDeviceList));
  return std::find(devices.begin(), devices.end(), kDeviceID) != devices.end();
}

// The gain a volume control holds now: the one this host set, else what the device reports.
float CurrentGain(Session& session, AudioObjectID control) {
  if (auto known = session.knownGains().find(control); known != session.knownGains().end())
    return known->second;
  const auto decibels =
      session.driver().GetValue<Float32>(control, Address(kAudioLevelControlPropertyDecibelValue));
  // When the device gives no decibel value either, unity gain is assumed.
  return decibels ? VolumeGainForDecibels(*decibels) : 1.0f;
}

void DrawProgress(std::ostream& err, double fraction) {
  constexpr int kWidth = 40;
  // The cycles round the run up, so the recorded frames can pass the total and the fraction 1.
  // Without the clamp the count of dots would turn negative and, cast to size_t, ask for a huge
  // string. At 0.5 the bar shows 20 of 40.
  const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kWidth);
  err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
      << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] " << std::setw(3)
      << static_cast<int>(fraction * 100) << "%" << std::flush;
}

}  // namespace

LoopbackResult RunLoopbackJob(Session& session, const LoopbackOptions& options, std::ostream& err) {
  LoopbackResult result;
  const Driver& driver = session.driver();
  // Moves the result out, so its value must be returned at once and result not used afterwards.
  auto fail = [&result](std::string why) {
    result.error = std::move(why);
    return std::move(result);
  };
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(options.seconds >= kMinSeconds && options.seconds <= kMaxSeconds))
    return fail("the length must be " + FormatSeconds(kMinSeconds) + " to " +
                FormatSeconds(kMaxSeconds) + " seconds");
  if (options.bufferFrames < kMinBufferFrames || options.bufferFrames > kMaxBufferFrames) {
    return fail("the buffer size must be " + std::to_string(kMinBufferFrames) + " to " +
                std::to_string(kMaxBufferFrames) + " frames");
  }

  if (options.offline && !kVirtualHostClock)
    return fail("--offline needs a host clock driven by hand, which this system does not have");
  if (!DeviceListed(driver)) return fail("the box is released: set box bxon 1");

  std::vector<float> signal;
  // A rate given in the options wins, with a warning if the file differs; else the file's rate is
  // taken if the device offers it; else this stays empty and the device keeps its current rate.
  std::optional<Float64> rate = options.rate;
  if (options.input) {
    Float64 fileRate = 0;
    try {
      signal = ReadAudioFile(*options.input, fileRate);
    } catch (const std::runtime_error& error) {
      return fail(error.what());
    }
    // Played at the file's own rate when the device has it; never resampled.
    if (rate && *rate != fileRate) {
      err << "plugin-host: warning: " << options.input->string() << " is at " << fileRate
          << " Hz and is played at " << *rate
          << " Hz as it is, not resampled: it sounds at another speed and pitch\n";
    } else if (!rate) {
      std::vector<std::byte> data;
      driver.Get(kDeviceID, Address(kAudioDevicePropertyAvailableNominalSampleRates), data);
      bool available = false;
      // Whole entries only: a trailing partial one is ignored. A range whose minimum equals its
      // maximum stands for a single rate.
      for (std::size_t at = 0; at + sizeof(AudioValueRange) <= data.size();
           at += sizeof(AudioValueRange)) {
        AudioValueRange range;
        std::memcpy(&range, data.data() + at, sizeof range);
        available = available || (fileRate >= range.mMinimum && fileRate <= range.mMaximum);
      }
      if (available)
        rate = fileRate;
      else
        err << "plugin-host: warning: " << options.input->string() << " is at " << fileRate
            << " Hz, which the device does not offer; it is played unresampled\n";
    }
  }
  if (rate) {
    if (std::string why = ChangeRate(session, *rate); !why.empty()) return fail(why);
  }
  // Read back after any change, because the generated signal is sized by it: 2 seconds at 48000 Hz
  // make 96000 frames.
  result.rate = driver.NominalRate();
  result.bufferFrames = options.bufferFrames;
  if (!options.input)
    signal = MakeTestSignal(static_cast<std::size_t>(std::llround(options.seconds * result.rate)));

  const auto outVolume = DeviceControl(driver, ObjectKind::kVolume, false),
             inVolume = DeviceControl(driver, ObjectKind::kVolume, true);
  const auto outMute = DeviceControl(driver, ObjectKind::kMute, false),
             inMute = DeviceControl(driver, ObjectKind::kMute, true);
  try {
    const std::pair<const std::optional<std::string>*, std::optional<AudioObjectID>> volumes[] = {
        {&options.outputVolume, outVolume}, {&options.inputVolume, inVolume}};
    // An option not given leaves its control as it is, and a missing control is an error only when
    // a value was asked for. The text decides both the number and the property it is written to;
    // text that cannot be parsed throws and is caught below.
    for (const auto& [text, control] : volumes) {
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
    }
  } catch (const std::invalid_argument& error) {
    return fail(error.what());
  }
  const std::pair<const std::optional<bool>*, std::optional<AudioObjectID>> mutes[] = {
      {&options.muteOutput, outMute}, {&options.muteInput, inMute}};
  for (const auto& [flag, control] : mutes) {
    // Tests whether the option was given, not its value: an explicit false goes on and unmutes.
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
  // Read after the sets above, so that the analysis expects the gains now in force. A side without
  // a volume control counts as unity.
  result.gainOut = outVolume ? CurrentGain(session, *outVolume) : 1.0f;
  result.gainIn = inVolume ? CurrentGain(session, *inVolume) : 1.0f;
  auto muted = [&driver](std::optional<AudioObjectID> control) {
    return control && driver.GetValue<UInt32>(*control, Address(kAudioBooleanControlPropertyValue))
                              .value_or(0) != 0;
  };
  result.outputMuted = muted(outMute);
  result.inputMuted = muted(inMute);

  // Long enough for everything played to come back: the signal, then one zero time stamp period
  // (the device's clock runs its ring within it) and the device's own delays.
  const UInt32 frames = options.bufferFrames;
  const UInt32 period =
      driver.GetValue<UInt32>(kDeviceID, Address(kAudioDevicePropertyZeroTimeStampPeriod))
          .value_or(16384);
  // Serves twice: as silence played after the signal and as the longest latency searched. A period
  // of 16384 and a buffer of 512 give 17408 frames.
  const std::size_t tail = std::size_t{period} + 2 * frames;
  const std::size_t total = signal.size() / kChannels + tail;
  // Rounded up to whole cycles: 96000 frames of signal and a tail of 17408 make 113408, which
  // needs 222 cycles of 512, or 113664 frames. The client's recording is sized by that larger
  // number.
  const UInt64 cycles = (total + frames - 1) / frames;

  // Once this is open, a return before Write has succeeded destroys it and so removes the file.
  std::optional<WavWriter> recording;
  if (options.writeRecording) {
    result.recording = options.output.value_or(DefaultRecordingPath());
    std::string why;
    recording.emplace(result.recording, result.rate, why);
    if (!recording->open()) return fail("cannot write " + result.recording.string() + ": " + why);
  }

  LoopbackClient client(signal, cycles * frames);
  IoEngine engine(driver, client);
  // The session is handed the address of a local, so each way out from here must first call
  // UseEngine(nullptr).
  session.UseEngine(&engine);
  IoSettings settings;
  settings.bufferFrames = frames;
  settings.offline = options.offline;
  settings.maxCycles = cycles;
  if (const OSStatus status = engine.Start(settings); status != 0) {
    session.UseEngine(nullptr);
    return fail("IO did not start (" + StatusText(status) + ")");
  }
  // The bar is for a terminal only. Offline it also needs more than 480000 frames, which is 10
  // seconds at 48000 Hz, as shorter runs are soon over.
  const bool bar =
      options.progress && ::isatty(STDERR_FILENO) && (!options.offline || total > 10 * 48000);
  const auto seconds = static_cast<double>(total) / result.rate;
  // Twice the length of the run plus a minute, so that a stalled engine cannot hold the job for
  // ever: 113408 frames at 48000 Hz allow about 64.7 seconds.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 2000) + 60000);
  bool done = false;
  // Waits in steps of 100 ms so that the bar is redrawn meanwhile. done is tested first, so a run
  // that finishes right at the deadline still counts as finished.
  while (!(done = engine.WaitUntilDone(std::chrono::milliseconds(100))) &&
         std::chrono::steady_clock::now() < deadline) {
    if (bar)
      DrawProgress(err, static_cast<double>(client.recordedFrames()) / static_cast<double>(total));
  }
  if (bar) {
    DrawProgress(
        err,
        done ? 1.0 : static_cast<double>(client.recordedFrames()) / static_cast<double>(total));
    err << "\n";
  }
  // Comes before the timeout check, so that a run that did not finish is stopped and detached from
  // the session as well.
  engine.Stop();
  session.UseEngine(nullptr);
  const IoStats stats = engine.stats();
  if (!done) return fail("the IO cycles did not finish in time");

  result.cycles = stats.cycles;
  result.missedCycles = stats.missedCycles;
  // Length of the audio over the time spent busy: 222 cycles of 512 at 48000 Hz are 2.368 seconds,
  // so 0.1 seconds busy give 23.68. It is 0 when no busy time was measured.
  result.realTimeFactor = stats.busy.count() > 0 ? static_cast<double>(stats.cycles * frames) /
                                                       result.rate / stats.busy.count()
                                                 : 0;
  result.played = signal;
  result.recorded = client.TakeRecording();
  result.playedFrames = result.played.size() / kChannels;
  result.recordedFrames = result.recorded.size() / kChannels;
  // A muted side is analysed as gain 0, so silence is what is expected back; the result keeps the
  // control's own gain and the mute apart.
  const float effectiveOut = result.outputMuted ? 0.0f : result.gainOut;
  const float effectiveIn = result.inputMuted ? 0.0f : result.gainIn;
  result.analysis =
      AnalyseLoopback(result.played, result.recorded, effectiveOut, effectiveIn, tail);

  if (recording) {
    std::string why;
    if (!recording->Write(result.recorded, why))
      return fail("cannot write " + result.recording.string() + ": " + why);
  }
  // Says only that the run was carried out. A recording that differs from the signal still ends
  // here, with the difference told in the analysis.
  result.ok = true;
  return result;
}

}  // namespace plugin_host
