// What the commands share: opening a session, naming objects and events, resolving what the
// user typed to an address, and collecting notifications from the host's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "property_catalog.h"
#include "session.h"

namespace plugin_host {

struct CommonOptions {
  std::filesystem::path bundle = DefaultBundlePath();
  std::optional<std::filesystem::path> settings;
};

// Loads the bundle for a command in this process; its warnings go to output. Throws LoadError.
std::shared_ptr<Session> OpenSession(const CommonOptions& common, Output& output);
// The command's exit status, made an error when a settings write failed (told on output).
int Finish(const Session& session, Output& output, int status);

std::string ObjectLabel(const Driver& driver, AudioObjectID object);
std::string DescribeAddress(const Driver& driver, AudioObjectID object,
                            const AudioObjectPropertyAddress& address);
// An address as JSON, with the object's name as users type it.
nlohmann::json AddressJson(const Driver& driver, AudioObjectID object,
                           const AudioObjectPropertyAddress& address);

// A notification or configuration change, as lines of text and as JSON (one entry per line),
// every changed property re-read (this runs on the host's thread).
struct EventRecord {
  std::string text;
  nlohmann::json json = nlohmann::json::array();
};
EventRecord DescribeEvent(const Driver& driver, const HostEvent& event);

// A duration from the command line, kept within what milliseconds in a long can hold.
std::chrono::milliseconds Milliseconds(double seconds);

// Collects event descriptions from the host thread for printing on ours, or hands each to live
// as it comes.
class EventLog {
 public:
  using Live = std::function<void(const EventRecord&)>;
  EventLog(Session& session, Live live = nullptr);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // For a change made at start: whether its events are in. That is once quiet for a moment
  // after the first, or at the deadline; after a change that changed nothing, once the host has
  // handled what it was told.
  bool Settled(std::chrono::steady_clock::time_point start, std::chrono::milliseconds quiet,
               std::chrono::milliseconds deadline, bool unchanged);
  std::vector<EventRecord> Take();

 private:
  Session& session_;
  Live live_;
  int id_ = 0;
  std::mutex mutex_;
  std::vector<EventRecord> events_;
  std::chrono::steady_clock::time_point last_{};
};

// Each event printed whole as it comes: its lines of text, or one JSON object a line.
EventLog::Live PrintEvents(Output& output);

struct Target {
  AudioObjectID object;
  ObjectKind kind;
  AudioObjectPropertyAddress address;
};

// The object, selector and scope as typed. Throws std::invalid_argument naming what is unknown.
Target Resolve(const Driver& driver, const std::string& object, const std::string& selector,
               const std::string& scope);

// What one set did.
struct SetOutcome {
  Target target;      // the address as set: "-6dB" on 'lcsv' sets 'lcdv'
  std::string value;  // as typed
  OSStatus status = 0;
  std::string refusal;                // why the driver refused, in words
  std::vector<std::string> warnings;  // what an out-of-range value became
  std::string notKept;                // why the value does not last to the next run
  bool unchanged = false;             // the property already had the value: no event follows
};

// Sets one property from text. Throws std::invalid_argument when the object, selector, scope
// or value cannot be understood.
SetOutcome SetProperty(Session& session, const std::string& object, const std::string& selector,
                       const std::string& value, const std::string& scope);
std::string SetText(const Driver& driver, const SetOutcome& outcome);
nlohmann::json SetJson(const Driver& driver, const SetOutcome& outcome);

// One property read, as the text line or the JSON that get and watch print.
struct GetOutcome {
  Target target;
  PropertyValue value;
};
GetOutcome GetProperty(const Driver& driver, const std::string& object, const std::string& selector,
                       const std::string& scope);
nlohmann::json GetJson(const Driver& driver, const GetOutcome& outcome);

}  // namespace plugin_host
