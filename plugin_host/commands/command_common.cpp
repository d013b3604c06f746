/*
 * Turns what a user typed into reads and sets on the driver, and turns their results and the
 * host's events into text and JSON. A get or set first goes through Resolve, which throws on an
 * unknown name; the outcome struct it fills is then rendered by a separate function, so the work
 * is done once whatever the format. Events take another path: EventLog listens on the session's
 * host, describes each event on the host's thread, and either stores the record under a mutex for
 * Take or hands it to a live callback such as the one from PrintEvents.
 */
#include "command_common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "signal_analysis.h"

namespace plugin_host {

std::shared_ptr<Session> OpenSession(const CommonOptions& common, Output& output) {
  SessionOptions options;
  options.bundle = common.bundle;
  options.settings = common.settings;
  // The callback holds output by reference, so output must outlive the session's use of it.
  options.warn = [&output](const std::string& warning) { output.Warning(warning); };
  return std::make_shared<Session>(options);
}

// A settings failure turns status 0 into 1, while a status that is already an error, such as 2, is
// kept.
int Finish(const Session& session, Output& output, int status) {
  const std::string failure = session.settingsFailure();
  if (failure.empty()) return status;
  output.Error(failure);
  return status != 0 ? status : 1;
}

std::string ObjectLabel(const Driver& driver, AudioObjectID object) {
  return std::string(KindName(KindOfObject(driver, object))) + " (" + std::to_string(object) + ")";
}

std::string DescribeAddress(const Driver& driver, AudioObjectID object,
                            const AudioObjectPropertyAddress& address) {
  return ObjectLabel(driver, object) + " " + QuotedCode(address.mSelector) + " " +
         PropertyName(address.mSelector, KindOfObject(driver, object)) + " [" +
         ScopeText(address.mScope) + "]";
}

nlohmann::json AddressJson(const Driver& driver, AudioObjectID object,
                           const AudioObjectPropertyAddress& address) {
  return {{"object", ObjectUserName(driver, object)},
          {"id", object},
          {"selector", FourCharCodeText(address.mSelector)},
          {"name", PropertyName(address.mSelector, KindOfObject(driver, object))},
          {"scope", ScopeText(address.mScope)}};
}

// One event can give several lines: two changed addresses make two lines of text and two JSON
// entries. An event of neither kind gives an empty record.
EventRecord DescribeEvent(const Driver& driver, const HostEvent& event) {
  EventRecord record;
  std::ostringstream out;
  if (const auto* changed = std::get_if<PropertiesChangedEvent>(&event)) {
    for (const auto& address : changed->addresses) {
      // The value is read now, not when the change happened, so two quick changes may both show
      // the later value.
      const PropertyValue value =
          ReadProperty(driver, changed->object, address,
                       FindProperty(address.mSelector, KindOfObject(driver, changed->object)));
      out << "notification: " << DescribeAddress(driver, changed->object, address) << " = "
          << value.text << "\n";
      nlohmann::json entry = AddressJson(driver, changed->object, address);
      entry["event"] = "notification";
      entry["value"] = value.json;
      if (value.status != 0) entry["status"] = StatusText(value.status);
      record.json.push_back(std::move(entry));
    }
  } else if (const auto* change = std::get_if<ConfigurationChangeEvent>(&event)) {
    out << "configuration change: device (" << change->device << ") action " << change->action
        << ": " << StatusWords(change->status) << "; rate " << change->rateBefore << " -> "
        << change->rateAfter << " Hz; IO "
        << (change->ioWasRunning
                ? std::string("stopped and restarted: ") + StatusWords(change->restartStatus)
                : std::string("was not running"))
        << "\n";
    nlohmann::json entry = {{"event", "configuration change"},
                            {"object", ObjectUserName(driver, change->device)},
                            {"id", change->device},
                            {"action", change->action},
                            {"status", StatusText(change->status)},
                            {"rateBefore", change->rateBefore},
                            {"rateAfter", change->rateAfter},
                            {"ioWasRunning", change->ioWasRunning}};
    // A restart status means something only when IO was running and had to be restarted.
    if (change->ioWasRunning) entry["restartStatus"] = StatusText(change->restartStatus);
    record.json.push_back(std::move(entry));
  }
  record.text = out.str();
  return record;
}

std::chrono::milliseconds Milliseconds(double seconds) {
  // Written as a negated comparison so that NaN also ends up as zero, along with negative
  // durations.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // The cap comes before the multiplication, so even infinity gives at most 86400000 ms. The
  // result is rounded to the nearest millisecond: 0.25 gives 250 and 0.0004 gives 0.
  return std::chrono::milliseconds(std::llround(std::min(seconds, kMaxSeconds) * 1000));
}

EventLog::EventLog(Session& session, Live live) : session_(session), live_(std::move(live)) {
  // Registered in the body, when all members are constructed, because an event may come from the
  // host's thread as soon as the listener is added.
  id_ = session.host().AddListener([this](const HostEvent& event) {
    // Described before the lock is taken, so that the driver reads do not hold up Settled or Take.
    EventRecord record = DescribeEvent(session_.driver(), event);
    std::lock_guard lock(mutex_);
    last_ = std::chrono::steady_clock::now();
    if (live_) {
      // This runs with mutex_ held, so records are handed over one at a time. The callback must
      // not call Take or Settled on this log, which would lock the same mutex again.
      live_(record);
    } else {
      events_.push_back(std::move(record));
    }
  });
}

// The listener captures this, so it has to be removed before the members go away.
EventLog::~EventLog() { session_.host().RemoveListener(id_); }

// Answers for this moment only, so the caller asks repeatedly. With quiet at 200 ms and the
// deadline at 2000 ms, a last event 300 ms after start settles at 500 ms; with no event the answer
// is yes at 2000 ms, or sooner if unchanged is set and the host is idle.
bool EventLog::Settled(std::chrono::steady_clock::time_point start, std::chrono::milliseconds quiet,
                       std::chrono::milliseconds deadline, bool unchanged) {
  // Before the first event there is nothing to be quiet after: a slow first one still counts,
  // unless nothing changed and the host has handled all it was told.
  const bool idle = unchanged && session_.host().WaitIdle(std::chrono::milliseconds(0));
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A default time point marks that no event has come yet. An event arriving just after now was
  // taken makes the difference below negative, which counts as not yet quiet.
  const bool heard = last_ != std::chrono::steady_clock::time_point{};
  return (heard ? now - last_ >= quiet : idle) || now - start >= deadline;
}

std::vector<EventRecord> EventLog::Take() {
  std::lock_guard lock(mutex_);
  // The exchange leaves the log empty, so a record is handed out only once. With a live callback
  // nothing is stored and this is always empty.
  return std::exchange(events_, {});
}

Target Resolve(const Driver& driver, const std::string& object, const std::string& selector,
               const std::string& scope) {
  // Checked in the order object, selector, scope, so with several mistakes the first of these is
  // the one named. Whether the object has the property is not checked here.
  auto id = ResolveObject(driver, object);
  if (!id) throw std::invalid_argument("no object \"" + object + "\"");
  auto code = ParseSelector(selector);
  if (!code) throw std::invalid_argument("no selector \"" + selector + "\"");
  auto scopeCode = ParseScope(scope);
  if (!scopeCode) throw std::invalid_argument("no scope \"" + scope + "\"");
  return {*id, KindOfObject(driver, *id), Address(*code, *scopeCode)};
}

namespace {

// Why a set that the driver took does not last to the next run, or nothing when it does.
std::string NotKept(const Driver& driver, const Target& target, const SetStatus& set) {
  // An error from keeping the value outranks the reasons below, even for the properties that the
  // switch lets through.
  if (!set.keepError.empty()) return set.keepError;
  switch (target.address.mSelector) {
    case kAudioBoxPropertyAcquired:              // the plug-in's own stored setting
    case kAudioDevicePropertyNominalSampleRate:  // kept once the device has changed to it
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioObjectPropertyIdentify:  // an action, not a state
      return {};
    default:
      break;
  }
  if (DeviceMemory::Lasts(driver, target.object, target.address.mSelector)) return {};
  return "the host keeps only volumes, mutes, data sources, the nominal rate and the box name";
}

}  // namespace

SetOutcome SetProperty(Session& session, const std::string& object, const std::string& selector,
                       const std::string& value, const std::string& scope) {
  const Driver& driver = session.driver();
  SetOutcome outcome;
  outcome.target = Resolve(driver, object, selector, scope);
  outcome.value = value;
  // Parsing needs the object and its kind, so it follows Resolve. It may also choose another
  // selector, depending on how the value is written.
  SetRequest request = ParseSetValue(driver, outcome.target.object,
                                     outcome.target.address.mSelector, outcome.target.kind, value);
  // Stored before anything is read, so that the comparison, the messages and the set itself all
  // use the property really being set.
  outcome.target.address.mSelector = request.selector;
  const auto& target = outcome.target;
  const auto shown = [&] {
    return ReadProperty(driver, target.object, target.address,
                        FindProperty(target.address.mSelector, target.kind))
        .json;
  };
  // A rate or format is changed later, by the host, and identify tells of its end later: those
  // are compared by their bytes (plain values; a name's bytes would be a reference to release).
  // Anything else is changed by the set itself.
  const auto changed = target.address.mSelector;
  const bool changedLater = changed == kAudioDevicePropertyNominalSampleRate ||
                            changed == kAudioStreamPropertyVirtualFormat ||
                            changed == kAudioStreamPropertyPhysicalFormat ||
                            changed == kAudioObjectPropertyIdentify;
  std::vector<std::byte> before;
  if (changedLater) driver.Get(target.object, target.address, before);
  const nlohmann::json shownBefore = shown();
  const SetStatus set = session.Set(outcome.target.object, outcome.target.address, request.data);
  // For a later change the old bytes are compared with the requested ones, as reading again now
  // could still show the old value: 48000 asked for at 48000 is unchanged, 44100 is not. Otherwise
  // two readings are compared, so a set that the driver limits to the value it already had also
  // counts as unchanged.
  outcome.unchanged = changedLater ? before == request.data : shown() == shownBefore;
  outcome.status = set.status;
  // A refused set returns with no warnings and an empty notKept, so notKept tells something only
  // when status is 0.
  if (set.status != 0) {
    outcome.refusal =
        RefusalText(driver, outcome.target.object, outcome.target.address, set.status);
    return outcome;
  }
  if (request.volume) {
    if (auto warning =
            VolumeClampWarning(driver, outcome.target.object, *request.volume, outcome.value))
      outcome.warnings.push_back(*warning);
  }
  outcome.notKept = NotKept(driver, outcome.target, set);
  return outcome;
}

std::string SetText(const Driver& driver, const SetOutcome& outcome) {
  std::string text =
      "set " + DescribeAddress(driver, outcome.target.object, outcome.target.address) + " to " +
      outcome.value + ": " + (outcome.status == 0 ? std::string("ok") : outcome.refusal) + "\n";
  // A refused set has no value to keep, so this line follows only a successful one.
  if (outcome.status == 0 && !outcome.notKept.empty())
    text += "not kept between runs: " + outcome.notKept + "\n";
  return text;
}

nlohmann::json SetJson(const Driver& driver, const SetOutcome& outcome) {
  nlohmann::json json = AddressJson(driver, outcome.target.object, outcome.target.address);
  json["command"] = "set";
  json["value"] = outcome.value;
  json["status"] = StatusText(outcome.status);
  if (outcome.status != 0) json["error"] = outcome.refusal;
  json["warnings"] = outcome.warnings;
  // False for a refused set as well, in which case error is present and notKept is not.
  json["kept"] = outcome.status == 0 && outcome.notKept.empty();
  if (outcome.status == 0 && !outcome.notKept.empty()) json["notKept"] = outcome.notKept;
  return json;
}

GetOutcome GetProperty(const Driver& driver, const std::string& object, const std::string& selector,
                       const std::string& scope) {
  GetOutcome outcome;
  outcome.target = Resolve(driver, object, selector, scope);
  // A failed read does not throw: its status stays in the value, and GetJson adds it to the output
  // only when it is not 0.
  outcome.value = ReadProperty(driver, outcome.target.object, outcome.target.address,
                               FindProperty(outcome.target.address.mSelector, outcome.target.kind));
  return outcome;
}

nlohmann::json GetJson(const Driver& driver, const GetOutcome& outcome) {
  nlohmann::json json = AddressJson(driver, outcome.target.object, outcome.target.address);
  json["command"] = "get";
  json["value"] = outcome.value.json;
  if (outcome.value.status != 0) json["status"] = StatusText(outcome.value.status);
  return json;
}

EventLog::Live PrintEvents(Output& output) {
  // The callback keeps a reference to output, which must outlive the EventLog that calls it.
  return [&output](const EventRecord& event) {
    if (!output.json()) return output.Out(event.text);
    // The entries are joined first and written with one call, so that an event with several
    // changes goes out whole.
    std::string lines;
    for (const nlohmann::json& entry : event.json) lines += Output::Stamped(entry).dump() + "\n";
    output.Out(lines);
  };
}

}  // namespace plugin_host
