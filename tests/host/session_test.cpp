// A session's own records: the failure of a settings write, and the gains it set, while other
// threads set controls.
#include "session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "property_catalog.h"
#include "signal_analysis.h"
#include "test_support.h"

namespace plugin_host {
namespace {

std::vector<std::byte> Decibels(Float32 value) {
  std::vector<std::byte> data(sizeof value);
  std::memcpy(data.data(), &value, sizeof value);
  return data;
}

class SessionRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionOptions options;
    options.bundle = HOST_TEST_BUNDLE;
    options.settings = dir_.path() / "settings.plist";
    session_ = std::make_unique<Session>(options);
    const auto control = ResolveObject(session_->driver(), "output-volume");
    ASSERT_TRUE(control);
    volume_ = *control;
  }

  SetStatus SetVolume(Float32 decibels) {
    return session_->Set(volume_, Address(kAudioLevelControlPropertyDecibelValue),
                         Decibels(decibels));
  }

  host_test::TempDir dir_;
  std::unique_ptr<Session> session_;
  AudioObjectID volume_ = 0;
};

// A file size limit stands in for a full disk: the write fails with an error of its own. Once a
// write succeeds again, the session no longer reports the failure.
TEST_F(SessionRecords, AFailedSaveIsForgottenOnceASaveSucceeds) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const SetStatus failed = SetVolume(-6);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(failed.status, 0);
  EXPECT_NE(failed.keepError.find("File too large"), std::string::npos) << failed.keepError;
  EXPECT_EQ(session_->settingsFailure(), failed.keepError);

  const SetStatus kept = SetVolume(-12);
  EXPECT_EQ(kept.keepError, "");
  EXPECT_EQ(session_->settingsFailure(), "");
  EXPECT_NE(host_test::ReadFile(dir_.path() / "settings.plist").find("<real>-12"),
            std::string::npos);
}

// The gain a loopback expects is read while sets on other threads record theirs: each read
// gives one of the gains set, whole.
TEST_F(SessionRecords, KnownGainsAreReadWhileOtherThreadsSet) {
  const Float32 levels[] = {-6, -12, -18, -24};
  std::vector<float> gains;
  for (Float32 level : levels) gains.push_back(VolumeGainForDecibels(level));
  std::atomic<bool> done{false};
  std::vector<std::thread> setters;
  for (int thread = 0; thread < 2; ++thread) {
    setters.emplace_back([&, thread] {
      for (int i = 0; i < 40; ++i) SetVolume(levels[(i + thread) % 4]);
    });
  }
  std::thread reader([&] {
    while (!done) {
      if (const auto gain = session_->KnownGain(volume_)) {
        EXPECT_NE(std::find(gains.begin(), gains.end(), *gain), gains.end()) << *gain;
      }
    }
  });
  for (auto& setter : setters) setter.join();
  done = true;
  reader.join();
  ASSERT_TRUE(session_->KnownGain(volume_));
  EXPECT_EQ(session_->KnownGain(volume_ + 1000), std::nullopt);
}

}  // namespace
}  // namespace plugin_host
