// The built bundle driven through the host library, as the audio server would drive it.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "commands.h"
#include "io_engine.h"
#include "property_catalog.h"
#include "test_support.h"

namespace plugin_host {
namespace {

// Every expected latency here is this length less the IO buffer: with 512-frame buffers a sound
// comes back 8192 - 512 = 7680 frames after it was played, with 4096-frame buffers after 4096.
constexpr std::size_t kRingFrames = 8192;  // the device's loopback ring

// Gives each test its own session on the built bundle, with settings in a temporary folder, so
// that nothing a test stores reaches the next one through the settings file.
class LoadedBundle : public ::testing::Test {
 protected:
  // The session has to exist before ResetDevice, which works through its driver. A fatal failure
  // in either makes googletest skip the test body, so no test runs on a half-reset device.
  void SetUp() override {
    SessionOptions options;
    options.bundle = host_test::TestBundle();
    options.settings = dir_.path() / "settings.plist";
    session_ = std::make_unique<Session>(options);
    ResetDevice();
  }

  // The driver's state outlives a session within one process: every test starts from the same
  // device, whichever tests ran before it.
  void ResetDevice() {
    const Driver& driver = session_->driver();
    // A test that released the box leaves it released in the driver, so it is acquired again
    // before anything else is set.
    ASSERT_EQ(driver.SetValue(2, Address(kAudioBoxPropertyAcquired), UInt32{1}), 0);
    ASSERT_EQ(ChangeRate(*session_, 44100.0), "");
    // 0 dB is a gain of 10^(0/20) = 1, which leaves samples bit for bit as played. Tests that
    // compare without a gain depend on it.
    for (const char* volume : {"output-volume", "input-volume"}) {
      const auto control = ResolveObject(driver, volume);
      ASSERT_TRUE(control) << volume;
      ASSERT_EQ(
          driver.SetValue(*control, Address(kAudioLevelControlPropertyDecibelValue), Float32{0}), 0)
          << volume;
    }
    for (const char* mute : {"output-mute", "input-mute"}) {
      const auto control = ResolveObject(driver, mute);
      ASSERT_TRUE(control) << mute;
      ASSERT_EQ(driver.SetValue(*control, Address(kAudioBooleanControlPropertyValue), UInt32{0}), 0)
          << mute;
    }
    // The sets above can leave events for the host's thread. Giving them up to a second to drain
    // keeps them away from listeners and change counts that a test sets up next.
    session_->host().WaitIdle(std::chrono::seconds(1));
  }
  void TearDown() override { session_.reset(); }

  // Runs a loopback without waiting for real time and keeps both signals in the result. The
  // options come by value, so the four fields forced here don't alter the caller's copy. The check
  // is an EXPECT because the function returns a value; callers that index into the signals assert
  // ok themselves first.
  LoopbackResult Loopback(LoopbackOptions options) {
    options.offline = true;
    options.writeRecording = false;
    options.progress = false;
    options.keepSignals = true;
    std::ostringstream log;
    LoopbackResult result = RunLoopbackJob(*session_, options, log);
    EXPECT_TRUE(result.ok) << result.error << log.str();
    return result;
  }

  // Declared before the session, so it is destroyed after it: the settings file's folder outlives
  // the session using it.
  host_test::TempDir dir_;
  std::unique_ptr<Session> session_;
};

struct LoopbackCase {
  Float64 rate;
  UInt32 bufferFrames;
};

class LoopbackAtEveryRateAndBufferSize : public LoadedBundle,
                                         public ::testing::WithParamInterface<LoopbackCase> {};

// With the host's cycle model the device writes each mix at the cycle's own time T and reads its
// input at T + N, so a frame comes back kRingFrames - N frames later, exactly, whatever N is: the
// stretch ReadInput clears is always one already read.
TEST_P(LoopbackAtEveryRateAndBufferSize, ComesBackExactlyAfterAConstantLatency) {
  const auto [rate, frames] = GetParam();
  LoopbackOptions options;
  options.rate = rate;
  options.bufferFrames = frames;
  options.seconds = 0.25;
  const LoopbackResult result = Loopback(options);
  ASSERT_TRUE(result.ok);
  ASSERT_EQ(result.rate, rate);
  // For 1-frame buffers this is 8191, for 1000-frame buffers 7192. The rate has no part in it.
  const std::size_t latency = kRingFrames - frames;

  // Samples are interleaved, so a shift of whole frames is latency * kChannels samples. Mismatches
  // are counted and reported once, which tells a single bad sample from a wholly wrong recording
  // without printing thousands of failures.
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < result.playedFrames * kChannels; ++i) {
    if (result.recorded[latency * kChannels + i] != result.played[i]) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u) << "samples that did not come back as played";
  for (std::size_t frame = 0; frame < latency; ++frame) {
    ASSERT_EQ(result.recorded[frame * kChannels], 0.0f)
        << "sound before the latency at frame " << frame;
  }
  // The loop above checked the samples directly; the analyser gets no hint of the expected latency
  // from this test and must reach the same answer.
  EXPECT_TRUE(result.analysis.exact);
  EXPECT_EQ(result.analysis.latency, std::optional<std::size_t>(latency));
  EXPECT_EQ(result.analysis.lostFrames, 0u);
}

std::vector<LoopbackCase> AllCases() {
  std::vector<LoopbackCase> cases;
  for (Float64 rate : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
    // Sizes such as 63, 383 and 1000 don't divide 8192, so some of their cycles straddle the end
    // of the ring. 1 is the smallest possible cycle and 4096 is half the ring. Six rates by twelve
    // sizes make 72 tests.
    for (UInt32 frames : {1u, 2u, 63u, 64u, 128u, 192u, 256u, 383u, 384u, 512u, 1000u, 4096u}) {
      cases.push_back({rate, frames});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Host, LoopbackAtEveryRateAndBufferSize, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores. The cast to
                           // int drops the decimal point that to_string would give a
                           // floating-point rate, leaving names such as 44100Hz_512frames.
                           return std::to_string(static_cast<int>(info.param.rate)) + "Hz_" +
                                  std::to_string(info.param.bufferFrames) + "frames";
                         });

TEST_F(LoadedBundle, VolumesScaleByExactlyTheDriversGains) {
  LoopbackOptions options;
  options.outputVolume = "-6dB";
  options.inputVolume = "-12dB";
  const LoopbackResult result = Loopback(options);
  ASSERT_TRUE(result.ok);
  // Decibels become a factor by 10^(dB/20): -6 dB is about 0.501 and -12 dB about 0.251. The sum
  // is done in float throughout because the results are compared for equality, and a double result
  // could differ in the last bit.
  const float gainOut = std::pow(10.0f, -6.0f / 20.0f), gainIn = std::pow(10.0f, -12.0f / 20.0f);
  EXPECT_EQ(result.gainOut, gainOut);
  EXPECT_EQ(result.gainIn, gainIn);
  const std::size_t latency = kRingFrames - options.bufferFrames;
  for (std::size_t i = 0; i < result.played.size(); ++i) {
    // The output gain is applied and rounded to float before the input gain. Multiplying by
    // gainOut * gainIn in one step could round differently and break the exact comparison.
    const float scaled = result.played[i] * gainOut;
    ASSERT_EQ(result.recorded[latency * kChannels + i], scaled * gainIn) << "sample " << i;
  }
  EXPECT_TRUE(result.analysis.exact);
  // The controls read back what was set.
  const Driver& driver = session_->driver();
  // Object 9 is the output volume and object 5 the input volume. A small tolerance is enough for
  // the controls' values, while the samples above must match exactly.
  EXPECT_NEAR(*driver.GetValue<Float32>(9, Address(kAudioLevelControlPropertyDecibelValue)), -6.0f,
              1e-4f);
  EXPECT_NEAR(*driver.GetValue<Float32>(5, Address(kAudioLevelControlPropertyDecibelValue)), -12.0f,
              1e-4f);
}

TEST_F(LoadedBundle, EitherMuteSilencesAndUnmutingBringsTheSoundBack) {
  const struct {
    const char* name;
    // A pointer to member lets one loop body set either side's mute and leave the other at its
    // default.
    std::optional<bool> LoopbackOptions::*mute;
  } sides[] = {{"output", &LoopbackOptions::muteOutput}, {"input", &LoopbackOptions::muteInput}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.name);
    LoopbackOptions muted;
    muted.*side.mute = true;
    const LoopbackResult silent = Loopback(muted);
    EXPECT_TRUE(silent.analysis.silent);
    EXPECT_TRUE(silent.analysis.exact);  // silence was expected
    // With nothing but silence recorded there is no sound to line up, so the latency must be
    // absent, not 0.
    EXPECT_FALSE(silent.analysis.latency.has_value());

    LoopbackOptions unmuted;
    // Both runs share one session, and the mute set by the first stays in the driver, so the
    // second has to clear it explicitly.
    unmuted.*side.mute = false;
    const LoopbackResult back = Loopback(unmuted);
    EXPECT_FALSE(back.analysis.silent);
    EXPECT_TRUE(back.analysis.exact);
    EXPECT_EQ(back.analysis.latency, std::optional<std::size_t>(kRingFrames - 512));
  }
}

// The kinds of signal a user plays, as a function of time and channel (full scale 1).
struct GeneratedSignal {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing: each sample depends
  // only on its time, frame and channel, and every run writes the same signal.
  double (*sample)(double t, std::size_t frame, int channel);
};

double Sine(double t, double hz) { return 0.7 * std::sin(2 * M_PI * hz * t); }

// The shortest file, a tenth of a second at 44100 Hz, has 4410 frames, so the click at frame 3000
// falls inside all of them.
const GeneratedSignal kSignals[] = {
    {"sine 100 Hz", [](double t, std::size_t, int) { return Sine(t, 100); }},
    {"sine 1 kHz", [](double t, std::size_t, int) { return Sine(t, 1000); }},
    {"sine 15 kHz", [](double t, std::size_t, int) { return Sine(t, 15000); }},
    {"two tones", [](double t, std::size_t, int c) { return Sine(t, c == 0 ? 440 : 660); }},
    {"sweep 20 Hz to 20 kHz",
     [](double t, std::size_t, int) {
       // Exponential, over the 0.1 s the file lasts.
       const double k = std::log(1000.0) / 0.1;
       // The phase is the integral of the frequency 20 * exp(k * t). At t = 0.1 the exponent is ln
       // 1000, so the sweep ends at 20 * 1000 = 20 kHz. Using frequency times t as the phase would
       // overshoot that.
       return 0.7 * std::sin(2 * M_PI * 20 * (std::exp(k * t) - 1) / k);
     }},
    {"square 1 kHz", [](double t, std::size_t, int) { return Sine(t, 1000) >= 0 ? 0.5 : -0.5; }},
    {"impulses", [](double, std::size_t f, int) { return f % 1000 == 10 ? 0.9 : 0.0; }},
    {"silence with one click", [](double, std::size_t f, int) { return f == 3000 ? -0.8 : 0.0; }},
    {"noise",
     [](double, std::size_t f, int c) {
       // Hashes the interleaved sample number, so the two channels differ but the noise repeats
       // from run to run. The 32-bit product is meant to wrap, which is well defined for unsigned
       // types.
       std::uint32_t x =
           static_cast<std::uint32_t>(f * 2 + static_cast<std::size_t>(c)) * 2654435761u;
       x ^= x >> 15;
       // The remainder runs from 0 to 20000, giving values from -0.5 to 0.5.
       return (x % 20001) / 20000.0 - 0.5;
     }},
};

void WriteSignal(const std::filesystem::path& file, const GeneratedSignal& signal, int rate,
                 int channels, int encoding) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | encoding;
  SNDFILE* sound = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
  const std::size_t frames = static_cast<std::size_t>(rate) / 10;
  std::vector<double> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c)
      samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          signal.sample(static_cast<double>(f) / rate, f, c);
  }
  // The count is in frames, not samples, whatever the number of channels. libsndfile converts the
  // doubles to the file's encoding here, so for 16-bit and 24-bit files the signal is already
  // rounded before it is played.
  ASSERT_EQ(sf_writef_double(sound, samples.data(), static_cast<sf_count_t>(frames)),
            static_cast<sf_count_t>(frames));
  // Closing completes the header and flushes the data, which must happen before the loopback job
  // opens the file.
  sf_close(sound);
}

// Periodic signals give a correlation with many peaks of nearly one height; each of these,
// as 16-bit, 24-bit and float files, mono and stereo, at three rates, comes back exactly at the
// device's latency.
TEST_F(LoadedBundle, EverySignalInEveryEncodingComesBackExactlyAtTheLatency) {
  const std::pair<int, const char*> encodings[] = {
      {SF_FORMAT_PCM_16, "16-bit"}, {SF_FORMAT_PCM_24, "24-bit"}, {SF_FORMAT_FLOAT, "float"}};
  for (int rate : {44100, 48000, 96000}) {
    for (const auto& signal : kSignals) {
      for (const auto& [encoding, encodingName] : encodings) {
        for (int channels : {1, 2}) {
          const std::string name = std::string(signal.name) + ", " + encodingName + ", " +
                                   std::to_string(channels) + " channels, " + std::to_string(rate) +
                                   " Hz";
          SCOPED_TRACE(name);
          // Each combination overwrites the same file. The trace text above is what identifies a
          // failing one among the 162 runs.
          const auto file = dir_.path() / "signal.wav";
          WriteSignal(file, signal, rate, channels, encoding);
          LoopbackOptions options;
          options.input = file;
          const LoopbackResult result = Loopback(options);
          ASSERT_TRUE(result.ok);
          // No rate is set in the options, so the device has to follow the file's.
          EXPECT_EQ(result.rate, rate);
          EXPECT_TRUE(result.analysis.exact);
          EXPECT_EQ(result.analysis.latency, std::optional<std::size_t>(kRingFrames - 512));
          EXPECT_EQ(result.analysis.differingFrames, 0u);
        }
      }
    }
  }
}

// In real time every cycle's wake-up lateness is counted, for the picture's histogram.
TEST_F(LoadedBundle, RealTimeCountsHowLateEveryCycleWoke) {
  LoopbackOptions options;
  options.seconds = 0.1;
  options.writeRecording = false;
  options.progress = false;
  std::ostringstream log;
  // Calls the job directly because the Loopback helper would force it offline, where there are no
  // wake-ups to time.
  const LoopbackResult result = RunLoopbackJob(*session_, options, log);
  ASSERT_TRUE(result.ok) << result.error;
  UInt64 counted = 0;
  // The total can match the cycles only if a wake-up later than the histogram's range is still put
  // in some bin.
  for (UInt64 bin : result.lateness) counted += bin;
  // The first cycle runs at once: the device's first zero time stamp then gives the schedule.
  EXPECT_EQ(counted, result.cycles - 1);
  EXPECT_EQ(result.lateness.size(), kLatenessBins);
  // A bin is a fixed fraction of one 512-frame buffer's duration, which at 48000 Hz is about 10.7
  // ms, so its width in seconds varies with the rate.
  EXPECT_DOUBLE_EQ(result.latenessBinSeconds, 512 / result.rate / kLatenessBinsPerBuffer);
  EXPECT_TRUE(result.analysis.exact);
}

// Plays silence forever, for runs that are stopped from outside.
class SilentClient : public IoClient {
 public:
  // Has to write the whole interleaved buffer, frames * kChannels samples, since whatever is left
  // in it would be played.
  void Play(float* mix, UInt32 frames) override { std::fill(mix, mix + frames * kChannels, 0.0f); }
  void Record(const float*, UInt32) override {}
};

struct RateChangePath {
  const char* name;
  AudioObjectID object;
  AudioObjectPropertySelector selector;
};

class RateChangeWhileRunning : public LoadedBundle,
                               public ::testing::WithParamInterface<RateChangePath> {};

// The set only asks; the host stops IO, performs the change on its own thread, re-reads the
// device and starts IO again.
TEST_P(RateChangeWhileRunning, EndsAtTheNewRateWithIoRunningAgain) {
  const Driver& driver = session_->driver();
  SilentClient client;
  IoEngine engine(driver, client);
  // The session needs to know the engine so that the host can stop and restart it around the
  // change.
  session_->UseEngine(&engine);
  std::vector<std::thread::id> handledOn;
  std::mutex handledMutex;
  session_->host().AddListener([&](const HostEvent& event) {
    if (std::holds_alternative<ConfigurationChangeEvent>(event)) {
      // The listener runs on the host's thread while the test reads the list on its own, so both
      // take the mutex.
      std::lock_guard lock(handledMutex);
      handledOn.push_back(std::this_thread::get_id());
    }
  });
  IoSettings settings;
  settings.offline = true;
  ASSERT_EQ(engine.Start(settings), 0);
  ASSERT_TRUE(engine.WaitForCycles(50, std::chrono::seconds(5)));
  ASSERT_TRUE(driver.IsRunning());

  // Read before the set: the host may finish the change before the set's caller goes on, and a
  // count read afterwards would make the wait below expect a second change.
  const std::size_t changesBefore = session_->host().configurationChanges();
  OSStatus status = 0;
  if (GetParam().selector == kAudioDevicePropertyNominalSampleRate) {
    status = driver.SetValue(kDeviceID, Address(kAudioDevicePropertyNominalSampleRate), 96000.0);
  } else {
    // Starts from the stream's current format and alters only the rate, so the request differs
    // from a valid format in that one field.
    auto format = driver.GetValue<AudioStreamBasicDescription>(GetParam().object,
                                                               Address(GetParam().selector));
    ASSERT_TRUE(format);
    format->mSampleRate = 96000.0;
    status = driver.SetValue(GetParam().object, Address(GetParam().selector), *format);
  }
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(
      session_->host().WaitForConfigurationChanges(changesBefore + 1, std::chrono::seconds(5)));

  EXPECT_EQ(driver.NominalRate(), 96000.0);
  // Whichever object was asked, the device and both streams must agree on the new rate.
  for (AudioObjectID stream : {kInputStreamID, kOutputStreamID}) {
    EXPECT_EQ(driver
                  .GetValue<AudioStreamBasicDescription>(stream,
                                                         Address(kAudioStreamPropertyVirtualFormat))
                  ->mSampleRate,
              96000.0);
  }
  EXPECT_TRUE(engine.running());
  EXPECT_TRUE(driver.IsRunning());
  const IoStats stats = engine.stats();
  // Exactly one restart: a change asked of one stream must not restart IO again for the other.
  EXPECT_EQ(stats.restarts, 1u);
  EXPECT_EQ(stats.sampleRate, 96000.0);
  EXPECT_TRUE(engine.WaitForCycles(stats.cycles + 50, std::chrono::seconds(5)))
      << "IO did not run again";
  {
    std::lock_guard lock(handledMutex);
    ASSERT_EQ(handledOn.size(), 1u);
    EXPECT_NE(handledOn[0], std::this_thread::get_id());
  }
  engine.Stop();
  // The engine is local to the test and the session is not, so the session must let go of it
  // before it is destroyed.
  session_->UseEngine(nullptr);
  EXPECT_FALSE(driver.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Host, RateChangeWhileRunning,
                         ::testing::Values(RateChangePath{"nsrt", kDeviceID,
                                                          kAudioDevicePropertyNominalSampleRate},
                                           RateChangePath{"output_sfmt", kOutputStreamID,
                                                          kAudioStreamPropertyVirtualFormat},
                                           RateChangePath{"input_sfmt", kInputStreamID,
                                                          kAudioStreamPropertyVirtualFormat}),
                         [](const auto& info) { return std::string(info.param.name); });

// A command's listener captures what goes when the command ends (a watch client's socket
// text, the service's bridge): once RemoveListener returns, no call of it may be running or
// still to come, even for an event the host was already handling.
TEST_F(LoadedBundle, ARemovedListenerIsNeitherRunningNorCalledAgain) {
  Host& host = session_->host();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  std::atomic<int> laterCalls{0}, selfCalls{0};
  // Holds the host inside an event until the test releases it. Waiting on the condition gives up
  // the mutex, so the test can take it to see entered and to set release.
  const int blocking = host.AddListener([&](const HostEvent&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    finished = true;
  });
  // Added after the blocking listener, so it is still waiting its turn for the same event when the
  // test removes it.
  const int later = host.AddListener([&](const HostEvent&) { ++laterCalls; });
  int self = 0;
  self = host.AddListener([&](const HostEvent&) {
    ++selfCalls;
    host.RemoveListener(self);  // on the host's thread: must not wait for itself
  });
  host.Enqueue(PropertiesChangedEvent{kDeviceID, {Address(kAudioObjectPropertyName)}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  host.RemoveListener(later);  // not running: returns at once, and misses the event in hand
  bool finishedAtReturn = false;
  // This removal has to wait for the blocked listener, and only the test's thread can release that
  // listener, so calling it here directly would deadlock.
  std::thread remover([&] {
    host.RemoveListener(blocking);
    finishedAtReturn = finished;
  });
  // Gives the remover time to get into RemoveListener while its listener is still blocked. A
  // slower start can't fail the test, because the listener will then have finished anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  remover.join();
  EXPECT_TRUE(finishedAtReturn) << "RemoveListener returned while its listener ran";
  // By now all three listeners are gone, so a second event must leave the counts alone. Waiting
  // for the host to go idle ensures it has been handled before they are read.
  host.Enqueue(PropertiesChangedEvent{kDeviceID, {Address(kAudioObjectPropertyName)}});
  ASSERT_TRUE(host.WaitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(laterCalls, 0);
  EXPECT_EQ(selfCalls, 1);
}

TEST_F(LoadedBundle, ABoxNameSetShowsInTheList) {
  ASSERT_EQ(session_->driver().SetValue(2, Address(kAudioObjectPropertyName), CFSTR("Studio Loop")),
            0);
  std::ostringstream text, json;
  WriteObjectTree(session_->driver(), false, text);
  WriteObjectTree(session_->driver(), true, json);
  EXPECT_NE(text.str().find("2 'abox' box \"Studio Loop\""), std::string::npos) << text.str();
  const auto tree = nlohmann::json::parse(json.str());
  // The box is expected first in the list; the id is asserted so that the name is not checked on
  // some other object.
  ASSERT_EQ(tree["objects"][0]["id"], 2);
  EXPECT_EQ(tree["objects"][0]["name"], "Studio Loop");
}

TEST_F(LoadedBundle, StorageWritesReachTheSettingsFileAtOnce) {
  ASSERT_EQ(session_->driver().SetValue(2, Address(kAudioBoxPropertyAcquired), UInt32{0}), 0);
  // A second store reads the file while the session is still open, so a value held only in memory
  // until the session closes would not be found.
  SettingsStore reread(dir_.path() / "settings.plist", nullptr);
  CfRef<CFPropertyListRef> stored(reread.Copy("box acquired"));
  ASSERT_TRUE(stored);
  // Comparing pointers is enough, since Core Foundation has a single object for false.
  EXPECT_EQ(stored.get(), static_cast<CFPropertyListRef>(kCFBooleanFalse));
}

}  // namespace
}  // namespace plugin_host
