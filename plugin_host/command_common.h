// What the commands share: opening a session, naming objects and events, resolving what the
// user typed to an address, and collecting notifications from the host's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "property_catalog.h"
#include "session.h"

namespace plugin_host {

// Every duration a command takes, in seconds: long enough to mean something, short enough to
// count in milliseconds without overflow.
constexpr double kMinSeconds = 0.001;
constexpr double kMaxSeconds = 86400;

struct CommonOptions {
  std::filesystem::path bundle = DefaultBundlePath();
  std::optional<std::filesystem::path> settings;
};

// Loads the bundle; warnings go to err.
std::unique_ptr<Session> Open(const CommonOptions& common, std::ostream& err);

std::string ObjectLabel(const Driver& driver, AudioObjectID object);
std::string DescribeAddress(const Driver& driver, AudioObjectID object,
                            const AudioObjectPropertyAddress& address);
// One line per event, with every changed property re-read (this runs on the host's thread).
std::string DescribeEvent(const Driver& driver, const HostEvent& event);

std::string FormatSeconds(double seconds);
// A duration from the command line, kept within what milliseconds in a long can hold.
std::chrono::milliseconds Milliseconds(double seconds);

// Collects event descriptions from the host thread for printing on ours.
class EventLog {
 public:
  EventLog(Session& session, std::ostream* live);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Waits for the first event, then until quiet for a moment, all within the deadline; then
  // hands over what was collected.
  std::string Settle(std::chrono::milliseconds quiet, std::chrono::milliseconds deadline);

 private:
  Session& session_;
  std::ostream* live_;
  int id_ = 0;
  std::mutex mutex_;
  std::string text_;
  std::size_t count_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

struct Target {
  AudioObjectID object;
  ObjectKind kind;
  AudioObjectPropertyAddress address;
};

// The object, selector and scope as typed. Throws std::invalid_argument naming what is unknown.
Target Resolve(const Driver& driver, const std::string& object, const std::string& selector,
               const std::string& scope);

// Sets one property and prints what it did; the caller prints the notifications.
int DoSet(Session& session, const std::string& object, const std::string& selector,
          const std::string& value, const std::string& scope, std::ostream& out, std::ostream& err);

}  // namespace plugin_host
