/*
 * Opens a session, turns object ids, addresses and host events into text, and turns typed words
 * into an address that can be set. An EventLog listens to the session's host: it describes events
 * on the host's thread, and Settle hands the collected text to the calling thread under one mutex.
 * DoSet resolves the address, parses the value, sends it to the driver and, for an accepted
 * volume, stores the gain in the session's table. The log has to exist before the set whose
 * notifications it should collect.
 */
#include "command_common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "signal_analysis.h"

namespace plugin_host {

std::unique_ptr<Session> Open(const CommonOptions& common, std::ostream& err) {
  SessionOptions options;
  options.bundle = common.bundle;
  options.settings = common.settings;
  options.warn = [&err](const std::string& warning) {
    err << "plugin-host: warning: " << warning << "\n";
  };
  return std::make_unique<Session>(options);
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

std::string DescribeEvent(const Driver& driver, const HostEvent& event) {
  std::ostringstream out;
  if (const auto* changed = std::get_if<PropertiesChangedEvent>(&event)) {
    for (const auto& address : changed->addresses) {
      // The value is read while the event is being described, so two quick changes of one property
      // can both be shown with the later value.
      const PropertyValue value =
          ReadProperty(driver, changed->object, address,
                       FindProperty(address.mSelector, KindOfObject(driver, changed->object)));
      out << "notification: " << DescribeAddress(driver, changed->object, address) << " = "
          << value.text << "\n";
    }
  } else if (const auto* change = std::get_if<ConfigurationChangeEvent>(&event)) {
    out << "configuration change: device (" << change->device << ") action " << change->action
        << ": " << StatusText(change->status) << "; rate " << change->rateBefore << " -> "
        << change->rateAfter << " Hz; IO "
        << (change->ioWasRunning
                ? std::string("stopped and restarted: ") + StatusText(change->restartStatus)
                : std::string("was not running"))
        << "\n";
  }
  return out.str();
}

std::string FormatSeconds(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

std::chrono::milliseconds Milliseconds(double seconds) {
  // The negated test also catches NaN, which fails every comparison. Capping before the
  // multiplication keeps the argument of llround at 86400000 or less.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::llround(std::min(seconds, kMaxSeconds) * 1000));
}

EventLog::EventLog(Session& session, std::ostream* live) : session_(session), live_(live) {
  id_ = session.host().AddListener([this](const HostEvent& event) {
    // The driver is read before the lock is taken, so a slow read does not hold up Settle.
    const std::string text = DescribeEvent(session_.driver(), event);
    std::lock_guard lock(mutex_);
    last_ = std::chrono::steady_clock::now();
    ++count_;
    if (live_) {
      *live_ << text << std::flush;
    } else {
      text_ += text;
    }
  });
}

// The listener captured this, so it has to be gone before the mutex and the text are destroyed.
EventLog::~EventLog() { session_.host().RemoveListener(id_); }

std::string EventLog::Settle(std::chrono::milliseconds quiet, std::chrono::milliseconds deadline) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    session_.host().WaitIdle(deadline);
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      // Before the first event there is nothing to be quiet after: a slow first one still
      // counts.
      const bool heard = last_ != std::chrono::steady_clock::time_point{};
      // With quiet at 300 ms and the deadline at 2000 ms, a single event at 500 ms ends the wait
      // at about 800 ms, while no event at all ends it at about 2000 ms.
      if ((heard && now - last_ >= quiet) || now - start >= deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex_);
  // The exchange leaves text_ empty, so a second call returns just what came after the first.
  return std::exchange(text_, {});
}

Target Resolve(const Driver& driver, const std::string& object, const std::string& selector,
               const std::string& scope) {
  auto id = ResolveObject(driver, object);
  if (!id) throw std::invalid_argument("no object \"" + object + "\"");
  auto code = ParseSelector(selector);
  if (!code) throw std::invalid_argument("no selector \"" + selector + "\"");
  auto scopeCode = ParseScope(scope);
  if (!scopeCode) throw std::invalid_argument("no scope \"" + scope + "\"");
  return {*id, KindOfObject(driver, *id), Address(*code, *scopeCode)};
}

int DoSet(Session& session, const std::string& object, const std::string& selector,
          const std::string& value, const std::string& scope, std::ostream& out,
          std::ostream& err) {
  const Driver& driver = session.driver();
  const Target target = Resolve(driver, object, selector, scope);
  SetRequest request =
      ParseSetValue(driver, target.object, target.address.mSelector, target.kind, value);
  auto address = target.address;
  // The parsed request carries its own selector, which replaces the typed one, so the address sent
  // and the address reported agree with the bytes in the request.
  address.mSelector = request.selector;
  const OSStatus status = driver.Set(target.object, address, request.data.data(),
                                     static_cast<UInt32>(request.data.size()));
  out << "set " << DescribeAddress(driver, target.object, address) << " to " << value << ": "
      << StatusText(status) << "\n";
  if (status != 0) {
    err << "plugin-host: set: the driver answered " << StatusText(status) << "\n";
    return 1;
  }
  // This is reached after the driver accepted the value, so a refused set leaves the earlier gain
  // in the table. The number is copied out of the raw bytes because they need not be aligned for a
  // Float32.
  if (request.selector == kAudioLevelControlPropertyDecibelValue ||
      request.selector == kAudioLevelControlPropertyScalarValue) {
    Float32 number;
    std::memcpy(&number, request.data.data(), sizeof number);
    session.knownGains()[target.object] = request.selector == kAudioLevelControlPropertyDecibelValue
                                              ? VolumeGainForDecibels(number)
                                              : VolumeGainForScalar(number);
  }
  return 0;
}

}  // namespace plugin_host
