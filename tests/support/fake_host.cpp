/*
 * Plays the host side of the AudioServerPlugIn interface with static callbacks that find their
 * FakeHost from the host ref and work on its state under one mutex. Storage holds one retained
 * value per key, while notifications and configuration requests are appended with the calling
 * thread's id. The record getters return copies, so a test can inspect them while other threads
 * keep calling. The two waits sleep on a condition variable that the recording callbacks signal.
 */
#include "fake_host.h"

#include <cstddef>

// The callbacks are matched by position, so they must stay in the member order of
// AudioServerPlugInHostInterface.
FakeHost::FakeHost()
    : interface_{&PropertiesChanged, &CopyFromStorage, &WriteToStorage, &DeleteFromStorage,
                 &RequestDeviceConfigurationChange} {}

FakeHost::~FakeHost() {
  // Gives back the one reference held per key. No lock is taken here, so callbacks and waits must
  // have ended first.
  for (auto& [key, value] : storage_) CFRelease(value);
}

// offsetof is well defined here in practice: no virtual bases, interface_ is the first member.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
FakeHost& FakeHost::From(AudioServerPlugInHostRef host) {
  // interface_ is the first member, so the host ref is the object's address.
  return *reinterpret_cast<FakeHost*>(
      reinterpret_cast<std::byte*>(const_cast<AudioServerPlugInHostInterface*>(host)) -
      offsetof(FakeHost, interface_));
}

void FakeHost::Store(const std::string& key, CFPropertyListRef value) {
  std::lock_guard lock(mutex_);
  auto it = storage_.find(key);
  // Assigning to the map slot doesn't release the pointer it held, so the old reference is dropped
  // here or it would leak.
  if (it != storage_.end()) CFRelease(it->second);
  storage_[key] = CFRetain(value);
}

// The pointer is borrowed: it can dangle once the key is overwritten or deleted or the host is
// destroyed, so a caller that keeps it longer must retain it.
CFPropertyListRef FakeHost::Stored(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = storage_.find(key);
  return it == storage_.end() ? nullptr : it->second;
}

std::vector<FakeHost::Notification> FakeHost::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<FakeHost::ConfigurationRequest> FakeHost::configurationRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeHost::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int FakeHost::copyCalls() const {
  std::lock_guard lock(mutex_);
  return copyCalls_;
}

// Storage stays as it is, so a test can preload values, clear, and count just what follows. Later
// waits count from zero again.
void FakeHost::ClearRecords() {
  std::lock_guard lock(mutex_);
  notifications_.clear();
  requests_.clear();
  writes_.clear();
  copyCalls_ = 0;
}

bool FakeHost::WaitForNotifications(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so notifications that came earlier count and a count
  // of 0 returns at once. It is tested again on each wake-up, because writes and requests signal
  // the same variable.
  return changed_.wait_for(lock, deadline, [&] { return notifications_.size() >= count; });
}

bool FakeHost::WaitForConfigurationRequests(std::size_t count,
                                            std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

OSStatus FakeHost::PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                     UInt32 count, const AudioObjectPropertyAddress* addresses) {
  FakeHost& self = From(host);
  {
    std::lock_guard lock(self.mutex_);
    self.notifications_.push_back(
        {objectID, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count),
         std::this_thread::get_id()});
    // Under the lock: a waiter that returns may destroy the host before an unlocked notify ends.
    self.changed_.notify_all();
  }
  return 0;
}

OSStatus FakeHost::CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                   CFPropertyListRef* outData) {
  FakeHost& self = From(host);
  std::lock_guard lock(self.mutex_);
  ++self.copyCalls_;
  // A found value is retained for the driver, which must release it. A missing key yields null
  // with status 0, and the call has been counted either way.
  auto it = self.storage_.find(StringOf(key));
  *outData = it == self.storage_.end() ? nullptr : CFRetain(it->second);
  return 0;
}

OSStatus FakeHost::WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key,
                                  CFPropertyListRef value) {
  FakeHost& self = From(host);
  std::string name = StringOf(key);
  {
    std::lock_guard lock(self.mutex_);
    auto it = self.storage_.find(name);
    if (it != self.storage_.end()) CFRelease(it->second);
    self.storage_[name] = CFRetain(value);
    // A key written twice is listed twice; Store and deletions leave no entry here.
    self.writes_.push_back(name);
    self.changed_.notify_all();
  }
  return 0;
}

OSStatus FakeHost::DeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
  FakeHost& self = From(host);
  std::lock_guard lock(self.mutex_);
  auto it = self.storage_.find(StringOf(key));
  if (it != self.storage_.end()) {
    CFRelease(it->second);
    self.storage_.erase(it);
  }
  return 0;
}

OSStatus FakeHost::RequestDeviceConfigurationChange(AudioServerPlugInHostRef host,
                                                    AudioObjectID deviceID, UInt64 changeAction,
                                                    void* changeInfo) {
  FakeHost& self = From(host);
  {
    std::lock_guard lock(self.mutex_);
    // The change is recorded, not carried out, and changeInfo is kept as a bare pointer whose
    // target is neither read nor copied.
    self.requests_.push_back({deviceID, changeAction, changeInfo, std::this_thread::get_id()});
    self.changed_.notify_all();
  }
  return 0;
}

std::string StringOf(CFStringRef string) {
  if (string == nullptr) return "<null>";
  char buffer[1024];
  // The buffer must also hold the terminator, so text of more than 1023 UTF-8 bytes gives "<?>".
  if (!CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8)) return "<?>";
  return buffer;
}

std::string FourCC(UInt32 code) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text + "'";
}
