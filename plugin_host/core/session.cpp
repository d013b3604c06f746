/*
 * Brings up one plug-in with its settings, host and driver, and carries changes to the device
 * while remembering them. Construction goes from the bundle to the driver and then restores the
 * remembered values. Later sets go through Set, which asks the driver first and then updates the
 * known gains and the device memory. Rate changes are also recorded by a host listener, whoever
 * asked for them. The known gains and the last settings failure each have their own mutex.
 */
#include "session.h"

#include <chrono>
#include <cstring>
#include <sstream>

#include "property_catalog.h"
#include "volume_curve.h"

namespace plugin_host {

Session::Session(const SessionOptions& options) {
  info_ = ReadBundleInfo(options.bundle);
  const std::string identifier = BundleIdentifier(info_);
  settings_ =
      std::make_unique<SettingsStore>(options.settings.value_or(DefaultSettingsPath(identifier)),
                                      options.warn, [this](const std::string& failure) {
                                        // The store calls this while holding its own lock, with an
                                        // empty string after a successful write, which clears an
                                        // earlier failure.
                                        std::lock_guard lock(failureMutex_);
                                        settingsFailure_ = failure;
                                      });
  memory_ = std::make_unique<DeviceMemory>(*settings_);
  host_ = std::make_unique<Host>(*settings_);
  plugIn_ = std::make_unique<PlugIn>(info_, host_->ref());
  driver_ = std::make_unique<Driver>(plugIn_->driver());
  host_->Attach(driver_.get(), nullptr);
  // A rate lasts once the device has changed to it, however the change was asked for.
  host_->AddListener([this](const HostEvent& event) {
    if (const auto* change = std::get_if<ConfigurationChangeEvent>(&event);
        change != nullptr && change->status == 0 && change->rateAfter != change->rateBefore)
      memory_->RecordRate(*driver_, change->device, change->rateAfter);
  });
  // The listener is already in place here. Restore gets Applied rather than Set, so a value
  // reported through it updates the known gain without being recorded again.
  memory_->Restore(
      *driver_, [this](Float64 rate) { return ChangeRate(*this, rate); }, options.warn,
      [this](AudioObjectID object, AudioObjectPropertySelector selector,
             const std::vector<std::byte>& data) { Applied(object, selector, data); });
  // What the restore announced is handled before anyone listens.
  host_->WaitIdle(std::chrono::seconds(2));
}

Session::~Session() {
  // What the driver announced is handled before the plug-in's reference goes.
  host_->WaitIdle(std::chrono::seconds(2));
  host_->Shutdown();
  // Released while the host, memory and settings still exist; those go afterwards, in reverse
  // order of declaration.
  plugIn_.reset();
}

void Session::UseEngine(IoControl* engine) { host_->Attach(driver_.get(), engine); }

SetStatus Session::Set(AudioObjectID object, const AudioObjectPropertyAddress& address,
                       const std::vector<std::byte>& data) {
  SetStatus result;
  result.status = driver_->Set(object, address, data.data(), static_cast<UInt32>(data.size()));
  if (result.status != 0) return result;
  Applied(object, address.mSelector, data);
  result.keepError = memory_->Record(*driver_, object, address.mSelector, data);
  // The rate the device already has brings no configuration change to record it by.
  if (address.mSelector == kAudioDevicePropertyNominalSampleRate &&
      data.size() == sizeof(Float64)) {
    Float64 rate;
    std::memcpy(&rate, data.data(), sizeof rate);
    // With the device at 48000, setting 48000 is recorded here; a set to 44100 that is still
    // pending does not match and is left to the listener.
    if (rate == driver_->NominalRate())
      result.keepError = memory_->RecordRate(*driver_, object, rate);
  }
  return result;
}

// Remembers the exact gain of a volume set, so that a loopback knows what to expect.
void Session::Applied(AudioObjectID object, AudioObjectPropertySelector selector,
                      const std::vector<std::byte>& data) {
  if ((selector != kAudioLevelControlPropertyDecibelValue &&
       selector != kAudioLevelControlPropertyScalarValue) ||
      data.size() != sizeof(Float32))
    return;
  Float32 number;
  std::memcpy(&number, data.data(), sizeof number);
  // Worked out from the number asked for, not read back from the driver.
  const float gain = selector == kAudioLevelControlPropertyDecibelValue
                         ? VolumeGainForDecibels(number)
                         : VolumeGainForScalar(number);
  std::lock_guard lock(gainsMutex_);
  knownGains_[object] = gain;
}

// Gives nothing for a control that has had no volume applied in this session.
std::optional<float> Session::KnownGain(AudioObjectID control) const {
  std::lock_guard lock(gainsMutex_);
  const auto known = knownGains_.find(control);
  return known != knownGains_.end() ? std::optional<float>(known->second) : std::nullopt;
}

std::string Session::settingsFailure() const {
  std::lock_guard lock(failureMutex_);
  return settingsFailure_;
}

std::string ChangeRate(Session& session, Float64 rate) {
  const Driver& driver = session.driver();
  if (driver.NominalRate() == rate) return {};
  // Counted before the set, so that a change performed before the wait begins still counts.
  const std::size_t before = session.host().configurationChanges();
  const auto address = Address(kAudioDevicePropertyNominalSampleRate);
  if (const OSStatus status = driver.SetValue(kDeviceID, address, rate); status != 0)
    return RefusalText(driver, kDeviceID, address, status);
  // The change is asked for from another thread and performed on the host's.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
    session.host().WaitForConfigurationChanges(before + 1, std::chrono::milliseconds(100));
    // The rate decides, not the count, since another configuration change may have raised it.
    // Checking before the deadline accepts a change that lands in the last wait.
    if (driver.NominalRate() == rate) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  std::ostringstream why;
  why << "the device did not change to " << rate << " Hz";
  return why.str();
}

}  // namespace plugin_host
