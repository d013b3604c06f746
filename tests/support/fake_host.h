// A host for driver tests: records what the driver asks of it (notifications, storage, requests
// for configuration changes) and lets a test wait, with a deadline, for what arrives on other
// threads.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeHost {
 public:
  struct Notification {
    AudioObjectID objectID;
    std::vector<AudioObjectPropertyAddress> addresses;
    std::thread::id thread;
  };
  struct ConfigurationRequest {
    AudioObjectID deviceID;
    UInt64 changeAction;
    void* changeInfo;
    std::thread::id thread;
  };

  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  AudioServerPlugInHostRef ref() const { return &interface_; }

  // Puts a value into storage before the driver reads it (retained by the host).
  void Store(const std::string& key, CFPropertyListRef value);
  // The stored value (not retained for the caller), or null.
  CFPropertyListRef Stored(const std::string& key) const;

  std::vector<Notification> notifications() const;
  std::vector<ConfigurationRequest> configurationRequests() const;
  std::vector<std::string> writes() const;  // keys written, in order
  int copyCalls() const;
  void ClearRecords();

  // True once at least count notifications (or requests) have arrived, false at the deadline.
  bool WaitForNotifications(std::size_t count, std::chrono::milliseconds deadline) const;
  bool WaitForConfigurationRequests(std::size_t count, std::chrono::milliseconds deadline) const;

 private:
  static FakeHost& From(AudioServerPlugInHostRef host);
  static OSStatus PropertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                    const AudioObjectPropertyAddress*);
  static OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*);
  static OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef);
  static OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef);
  static OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64,
                                                   void*);

  AudioServerPlugInHostInterface interface_;  // first member: the host ref points here
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, CFPropertyListRef> storage_;
  std::vector<Notification> notifications_;
  std::vector<ConfigurationRequest> requests_;
  std::vector<std::string> writes_;
  int copyCalls_ = 0;
};

// The text of a CFString, for assertions.
std::string StringOf(CFStringRef string);
// A four-character code as text, for failure messages.
std::string FourCC(UInt32 code);
