#include "host.h"

#include "io_control.h"

namespace plugin_host {
namespace {

// The driver keeps the host reference for the life of the process, and its queued tasks may call
// it after the Host is gone: the table is static, and calls find the live Host through this.
std::mutex gCurrentMutex;
Host* gCurrent = nullptr;

OSStatus PropertiesChanged(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                           const AudioObjectPropertyAddress* addresses) {
  if (count > 0 && addresses == nullptr) return kAudioHardwareIllegalOperationError;
  PropertiesChangedEvent event{object, {addresses, addresses + count}};
  std::lock_guard lock(gCurrentMutex);
  if (gCurrent == nullptr) return kAudioHardwareNotRunningError;
  gCurrent->Enqueue(std::move(event));
  return 0;
}

OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef* out) {
  if (out == nullptr) return kAudioHardwareIllegalOperationError;
  *out = nullptr;
  if (key == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(gCurrentMutex);
  if (gCurrent == nullptr) return kAudioHardwareNotRunningError;
  *out = gCurrent->settings().Copy(ToStdString(key));
  return 0;
}

OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef value) {
  if (key == nullptr || value == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(gCurrentMutex);
  if (gCurrent == nullptr) return kAudioHardwareNotRunningError;
  return gCurrent->settings().Write(ToStdString(key), value) ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef key) {
  if (key == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(gCurrentMutex);
  if (gCurrent == nullptr) return kAudioHardwareNotRunningError;
  return gCurrent->settings().Delete(ToStdString(key)) ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID device,
                                          UInt64 action, void* info) {
  ConfigurationChangeEvent event;
  event.device = device;
  event.action = action;
  event.info = info;
  std::lock_guard lock(gCurrentMutex);
  if (gCurrent == nullptr) return kAudioHardwareNotRunningError;
  gCurrent->Enqueue(std::move(event));
  return 0;
}

const AudioServerPlugInHostInterface kHostInterface = {
    PropertiesChanged,
    CopyFromStorage,
    WriteToStorage,
    DeleteFromStorage,
    RequestDeviceConfigurationChange,
};

}  // namespace

Host::Host(SettingsStore& settings) : settings_(settings) {
  {
    std::lock_guard lock(gCurrentMutex);
    gCurrent = this;
  }
  thread_ = std::thread([this] { Loop(); });
}

Host::~Host() { Shutdown(); }

AudioServerPlugInHostRef Host::ref() const { return &kHostInterface; }

void Host::Attach(const Driver* driver, IoControl* engine) {
  std::unique_lock lock(mutex_);
  // Never swap them under an event being handled.
  changed_.wait(lock, [this] { return !handling_; });
  driver_ = driver;
  engine_ = engine;
  changed_.notify_all();
}

std::optional<IoCounters> Host::EngineCounters() const {
  std::lock_guard lock(mutex_);
  if (engine_ == nullptr) return std::nullopt;
  return engine_->Counters();
}

int Host::AddListener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(nextListener_, std::move(listener));
  return nextListener_++;
}

void Host::RemoveListener(int id) {
  std::unique_lock lock(mutex_);
  listeners_.erase(id);
  if (std::this_thread::get_id() != thread_.get_id()) {
    changed_.wait(lock, [&] { return calling_ != id; });
  }
}

void Host::Enqueue(HostEvent event) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(event));
  changed_.notify_all();
}

bool Host::WaitIdle(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline,
                           [this] { return (queue_.empty() || driver_ == nullptr) && !handling_; });
}

bool Host::WaitForConfigurationChanges(std::size_t count,
                                       std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return configurationChanges_ >= count; });
}

std::size_t Host::configurationChanges() const {
  std::lock_guard lock(mutex_);
  return configurationChanges_;
}

void Host::Shutdown() {
  {
    std::lock_guard lock(gCurrentMutex);
    if (gCurrent == this) gCurrent = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Host::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Events wait for the driver to be attached: nothing may be handled before Initialize ends.
    changed_.wait(lock, [this] { return stopping_ || (driver_ != nullptr && !queue_.empty()); });
    if (queue_.empty() || driver_ == nullptr) {
      if (stopping_) return;
      continue;
    }
    HostEvent event = std::move(queue_.front());
    queue_.pop_front();
    handling_ = true;
    lock.unlock();
    Handle(event);
    lock.lock();
    handling_ = false;
    if (std::holds_alternative<ConfigurationChangeEvent>(event)) ++configurationChanges_;
    changed_.notify_all();
  }
}

// As the audio server does it: IO stopped, the change performed, the device re-read, IO started
// again. Then everyone listening hears of it.
void Host::Handle(HostEvent& event) {
  if (auto* change = std::get_if<ConfigurationChangeEvent>(&event)) {
    change->ioWasRunning = engine_ != nullptr && engine_->Suspend();
    change->rateBefore = driver_->NominalRate();
    change->status = (*driver_)->PerformDeviceConfigurationChange(driver_->ref(), change->device,
                                                                  change->action, change->info);
    change->rateAfter = driver_->NominalRate();
    if (change->ioWasRunning) change->restartStatus = engine_->Resume();
  }
  // Each listener is called outside the lock, so that it may call the host, and only while it
  // is still registered: its owner may be tearing it down meanwhile. One added meanwhile hears
  // from the next event on.
  std::unique_lock lock(mutex_);
  const int added = nextListener_;
  for (auto next = listeners_.begin(); next != listeners_.end() && next->first < added;) {
    const int id = next->first;
    Listener listener = next->second;
    calling_ = id;
    lock.unlock();
    listener(event);
    lock.lock();
    calling_ = 0;
    changed_.notify_all();
    next = listeners_.upper_bound(id);
  }
}

}  // namespace plugin_host
