/*
 * Carries out the list, get, set, watch and loopback commands, each in a session it opens for
 * itself. Reads and sets go through the session's driver, while notifications come back on the
 * host's thread through an EventLog. Accepted volume sets leave their gain in the session's table,
 * where a later loopback looks first. A loopback fixes the rate, volumes and mutes, opens the
 * recording file, runs an IoEngine with a LoopbackClient, and compares what came back with what
 * was played. The engine is local to that job, so the session is told of it before the start and
 * made to forget it before the job returns.
 */
#include "commands.h"

#include <poll.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "io_engine.h"
#include "property_catalog.h"

namespace plugin_host {
namespace {

// Global has to stay first: ListProperties compares the input and output answers with the global
// one it has already read.
constexpr AudioObjectPropertyScope kScopes[] = {kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyScopeInput,
                                                kAudioObjectPropertyScopeOutput};

std::unique_ptr<Session> Open(const CommonOptions& common, std::ostream& err) {
  SessionOptions options;
  options.bundle = common.bundle;
  options.settings = common.settings;
  // The callback keeps a reference to err, so the stream has to live as long as the session may
  // warn.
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

// One line per event, with every changed property re-read (this runs on the host's thread).
std::string DescribeEvent(const Driver& driver, const HostEvent& event) {
  std::ostringstream out;
  // An event of another type, or a property change with no addresses, gives an empty string.
  if (const auto* changed = std::get_if<PropertiesChangedEvent>(&event)) {
    for (const auto& address : changed->addresses) {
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
  // Default stream formatting drops trailing zeros, so the limits read as 0.001 and 86400, where
  // std::to_string would give 86400.000000.
  text << seconds;
  return text.str();
}

// A duration from the command line, kept within what milliseconds in a long can hold.
std::chrono::milliseconds Milliseconds(double seconds) {
  // NaN, zero and negative lengths become 0 ms, and 1000000 seconds is cut to 86400000 ms.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::llround(std::min(seconds, kMaxSeconds) * 1000));
}

// Collects event descriptions from the host thread for printing on ours.
class EventLog {
 public:
  // With a live stream the text is written at once on the host's thread, and Settle then has
  // nothing to hand over. With a null one the text waits in text_.
  EventLog(Session& session, std::ostream* live) : session_(session), live_(live) {
    id_ = session.host().AddListener([this](const HostEvent& event) {
      // Describing the event reads the driver, which may take time, so it is done outside the lock
      // that Settle needs.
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
  // Removing the listener comes first because its lambda uses this object's mutex, stream pointer
  // and text.
  ~EventLog() { session_.host().RemoveListener(id_); }

  // Waits for the first event, then until quiet for a moment, all within the deadline; then
  // hands over what was collected.
  std::string Settle(std::chrono::milliseconds quiet, std::chrono::milliseconds deadline) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      session_.host().WaitIdle(deadline);
      const auto now = std::chrono::steady_clock::now();
      {
        // The inner block gives the lock back before the sleep, so the host's thread can add
        // events during the 10 ms pauses.
        std::lock_guard lock(mutex_);
        // Before the first event there is nothing to be quiet after: a slow first one still
        // counts.
        const bool heard = last_ != std::chrono::steady_clock::time_point{};
        // If quiet and deadline are equal, as RunSet makes them for short waits, an event halfway
        // through does not lengthen the wait: the second test still ends it.
        if ((heard && now - last_ >= quiet) || now - start >= deadline) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return std::exchange(text_, {});
  }

 private:
  Session& session_;
  // Not owned. Null selects collecting instead of printing.
  std::ostream* live_;
  int id_ = 0;
  std::mutex mutex_;
  std::string text_;
  std::size_t count_ = 0;
  // The default value stands for no event so far, and Settle tests for exactly that.
  std::chrono::steady_clock::time_point last_{};
};

struct ListedProperty {
  // Points at the catalog's own entry, which this struct does not own.
  const PropertyInfo* info;
  AudioObjectPropertyAddress address;
  bool settable;
  PropertyValue value;
};

std::vector<ListedProperty> ListProperties(const Driver& driver, AudioObjectID object,
                                           ObjectKind kind) {
  std::vector<ListedProperty> listed;
  for (const auto& info : PropertyCatalog()) {
    // kinds is a bit mask, so one catalog entry can serve several object kinds. It is skipped when
    // the bit of this kind is not set.
    if (!(info.kinds & static_cast<unsigned>(kind))) continue;
    // Scoped entries are shown where the global scope does not have them or answers otherwise.
    std::optional<PropertyValue> global;
    for (AudioObjectPropertyScope scope : kScopes) {
      const auto address = Address(info.selector, scope);
      if (!driver.Has(object, address)) continue;
      PropertyValue value = ReadProperty(driver, object, address, &info);
      if (scope == kAudioObjectPropertyScopeGlobal) {
        // A copy is kept because the value itself is moved into the list below, and the next two
        // scopes still have to be compared with it.
        global = value;
      } else if (global && global->json == value.json && global->status == value.status) {
        // Both the value and the status must match. An input scope that answers the same number as
        // the global one is left out, but it is listed if it fails where the global read worked.
        // Without a global answer, scoped entries are listed as they are.
        continue;
      }
      bool settable = false;
      driver.IsSettable(object, address, settable);
      listed.push_back({&info, address, settable, std::move(value)});
    }
  }
  return listed;
}

nlohmann::json ListJson(const Driver& driver, AudioObjectID object,
                        std::vector<AudioObjectID>& seen) {
  // The object is marked before its children are visited, so an ownership loop ends instead of
  // recursing for ever. The same list is passed down the whole walk, so an object with two owners
  // appears under the first one reached.
  seen.push_back(object);
  const ObjectSummary summary = Summarise(driver, object);
  nlohmann::json node = {{"id", object},
                         {"class", FourCharCodeText(summary.classID)},
                         {"kind", KindName(summary.kind)},
                         {"name", summary.name}};
  // Starting from an empty array makes an object without properties show [] instead of null. The
  // same is done for its children.
  auto& properties = node["properties"] = nlohmann::json::array();
  for (const auto& p : ListProperties(driver, object, summary.kind)) {
    nlohmann::json entry = {{"selector", FourCharCodeText(p.address.mSelector)},
                            {"name", p.info->name},
                            {"scope", ScopeText(p.address.mScope)},
                            {"settable", p.settable},
                            {"value", p.value.json}};
    // The status key is present only when the read failed, so its absence means success.
    if (p.value.status != 0) entry["status"] = StatusText(p.value.status);
    properties.push_back(entry);
  }
  auto& children = node["objects"] = nlohmann::json::array();
  for (AudioObjectID child : summary.owned) {
    // The test is made just before each descent, because visiting one child may already have
    // marked one of its later siblings.
    if (std::find(seen.begin(), seen.end(), child) == seen.end())
      children.push_back(ListJson(driver, child, seen));
  }
  return node;
}

void ListText(const Driver& driver, AudioObjectID object, int depth,
              std::vector<AudioObjectID>& seen, std::ostream& out) {
  seen.push_back(object);
  const ObjectSummary summary = Summarise(driver, object);
  // Four spaces for each level: an object at depth 2 starts after 8 spaces, and its properties
  // after 10.
  const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
  out << indent << object << " " << QuotedCode(summary.classID) << " " << KindName(summary.kind)
      << " \"" << summary.name << "\"\n";
  for (const auto& p : ListProperties(driver, object, summary.kind)) {
    std::string head = QuotedCode(p.address.mSelector) + " " + p.info->name;
    // The global scope is left unmarked, so a bracketed scope points to an answer the global one
    // did not give.
    if (p.address.mScope != kAudioObjectPropertyScopeGlobal)
      head += " [" + ScopeText(p.address.mScope) + "]";
    // The width pads short heads so that the values line up. A head longer than 62 characters is
    // not cut and pushes its value to the right. The width applies to the head alone, since a
    // stream resets it after one output.
    out << indent << "  " << std::left << std::setw(62) << head
        << (p.settable ? " settable  " : " read-only ") << p.value.text << "\n";
  }
  for (AudioObjectID child : summary.owned) {
    if (std::find(seen.begin(), seen.end(), child) == seen.end())
      ListText(driver, child, depth + 1, seen, out);
  }
}

struct Target {
  AudioObjectID object;
  ObjectKind kind;
  AudioObjectPropertyAddress address;
};

Target Resolve(const Driver& driver, const std::string& object, const std::string& selector,
               const std::string& scope) {
  // The words are checked in the order object, selector, scope, and the first unknown one throws.
  // If both the object and the scope are wrong, just the object is reported.
  auto id = ResolveObject(driver, object);
  if (!id) throw std::invalid_argument("no object \"" + object + "\"");
  auto code = ParseSelector(selector);
  if (!code) throw std::invalid_argument("no selector \"" + selector + "\"");
  auto scopeCode = ParseScope(scope);
  if (!scopeCode) throw std::invalid_argument("no scope \"" + scope + "\"");
  return {*id, KindOfObject(driver, *id), Address(*code, *scopeCode)};
}

// Sets one property and prints what it did; the caller prints the notifications.
int DoSet(Session& session, const std::string& object, const std::string& selector,
          const std::string& value, const std::string& scope, std::ostream& out,
          std::ostream& err) {
  const Driver& driver = session.driver();
  const Target target = Resolve(driver, object, selector, scope);
  SetRequest request =
      ParseSetValue(driver, target.object, target.address.mSelector, target.kind, value);
  auto address = target.address;
  // ParseSetValue decides which selector its bytes belong to, so the request's selector is used
  // from here on and not the one that was typed.
  address.mSelector = request.selector;
  const OSStatus status = driver.Set(target.object, address, request.data.data(),
                                     static_cast<UInt32>(request.data.size()));
  out << "set " << DescribeAddress(driver, target.object, address) << " to " << value << ": "
      << StatusText(status) << "\n";
  // The line with the answer has already gone to out, so a refused set shows up in both streams
  // and in the return value.
  if (status != 0) {
    err << "plugin-host: set: the driver answered " << StatusText(status) << "\n";
    return 1;
  }
  if (request.selector == kAudioLevelControlPropertyDecibelValue ||
      request.selector == kAudioLevelControlPropertyScalarValue) {
    Float32 number;
    std::memcpy(&number, request.data.data(), sizeof number);
    // The number is in the unit of the selector that was sent, so the conversion must follow the
    // selector: decibels and scalars reach a linear gain by different functions. CurrentGain
    // prefers this entry to what the device reports.
    session.knownGains()[target.object] = request.selector == kAudioLevelControlPropertyDecibelValue
                                              ? VolumeGainForDecibels(number)
                                              : VolumeGainForScalar(number);
  }
  return 0;
}

}  // namespace

void WriteObjectTree(const Driver& driver, bool json, std::ostream& out) {
  std::vector<AudioObjectID> seen;
  if (json) {
    out << ListJson(driver, kPlugInObject, seen).dump(2) << "\n";
  } else {
    ListText(driver, kPlugInObject, 0, seen, out);
  }
}

int RunList(const CommonOptions& common, bool json, std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  WriteObjectTree(session->driver(), json, out);
  return 0;
}

int RunGet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& scope, bool json, std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  const Driver& driver = session->driver();
  const Target target = Resolve(driver, object, selector, scope);
  const PropertyValue value = ReadProperty(driver, target.object, target.address,
                                           FindProperty(target.address.mSelector, target.kind));
  // A failed read is reported on err and nothing goes to out, so whoever reads the output gets
  // either a value or nothing.
  if (value.status != 0) {
    err << "plugin-host: get " << DescribeAddress(driver, target.object, target.address)
        << ": the driver answered " << StatusText(value.status) << "\n";
    return 1;
  }
  out << (json ? value.json.dump() : value.text) << "\n";
  return 0;
}

int RunSet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& value, const std::string& scope, double waitSeconds,
           std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  // Created before the set, so that a notification sent during it is not lost. Being declared
  // after the session, it is also destroyed before it, which its destructor needs to reach the
  // host.
  EventLog log(*session, nullptr);
  const int status = DoSet(*session, object, selector, value, scope, out, err);
  const auto deadline = Milliseconds(waitSeconds);
  // The quiet time is the smaller of the wait and 300 ms: a wait of 2 s gives 300 and 2000 ms, a
  // wait of 0.1 s gives 100 and 100. The wait also happens after a refused set, and the status
  // returned is still that of the set.
  out << log.Settle(std::min(deadline, std::chrono::milliseconds(300)), deadline);
  return status;
}

namespace {
std::atomic<bool> gInterrupted{false};
// The handler does no more than set an atomic flag. The loop in RunWatch sees it after its current
// wait and returns normally, so the log and the session are torn down in order.
void OnInterrupt(int) { gInterrupted = true; }
}  // namespace

int RunWatch(const CommonOptions& common, std::optional<double> seconds, int inputFd,
             std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  EventLog log(*session, &out);
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  out << "watching " << session->bundle().folder.string()
      << (seconds ? " for " + std::to_string(*seconds) + " s" : "") << "\n"
      << std::flush;
  // Without a length this is simply now, which does no harm because the loop looks at the time
  // only when a length was given.
  const auto end = std::chrono::steady_clock::now() + Milliseconds(seconds.value_or(0));
  std::string pending;
  // A negative descriptor means that no commands are read and the run only watches.
  bool inputOpen = inputFd >= 0;
  while (!gInterrupted && (!seconds || std::chrono::steady_clock::now() < end)) {
    // The end of the input does not end the watch. From then on this sleep takes the place of the
    // pause in poll, without which the loop would spin.
    if (!inputOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd fd{inputFd, POLLIN, 0};
    // Zero is a timeout and a negative result may be a signal breaking in. Both go back to the
    // loop condition, so an interrupt or the end time is noticed even when nothing is typed.
    if (::poll(&fd, 1, 20) <= 0) continue;
    char chunk[512];
    const ssize_t got = ::read(inputFd, chunk, sizeof chunk);
    if (got <= 0) {
      inputOpen = false;
      continue;
    }
    pending.append(chunk, static_cast<std::size_t>(got));
    // A read can end in the middle of a line or hold several. Complete lines are taken off the
    // front one by one, and the rest stays in pending until a later read brings its newline.
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      std::istringstream line(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      std::string verb, object, selector, value;
      // Missing words leave their strings empty, and the tests below rely on that to tell a
      // complete command from a partial one.
      line >> verb >> object >> selector;
      // Takes the whole rest of the line, so a value may contain spaces: after "set 5 name " the
      // text "My Device" arrives as one value.
      std::getline(line >> std::ws, value);
      try {
        if (verb == "set" && !value.empty()) {
          DoSet(*session, object, selector, value, "glob", out, err);
        } else if (verb == "get" && !selector.empty()) {
          const Target target = Resolve(session->driver(), object, selector, "glob");
          out << DescribeAddress(session->driver(), target.object, target.address) << " = "
              << ReadProperty(session->driver(), target.object, target.address,
                              FindProperty(target.address.mSelector, target.kind))
                     .text
              << "\n";
        } else if (!verb.empty()) {
          err << "plugin-host: watch: lines are \"set OBJECT SELECTOR VALUE\" or \"get OBJECT "
                 "SELECTOR\"\n";
        }
      } catch (const std::invalid_argument& error) {
        // An unknown object, selector or scope costs just its own line, and the watch goes on with
        // the next.
        err << "plugin-host: watch: " << error.what() << "\n";
      }
      out << std::flush;
    }
  }
  // Gives the host up to a second to become idle while the log is still listening, so that late
  // notifications can still be printed.
  session->host().WaitIdle(std::chrono::seconds(1));
  return 0;
}

// --- loopback ------------------------------------------------------------------------------

namespace {

// Plays the signal, then silence; records every cycle. Buffers are sized before IO starts.
class LoopbackClient : public IoClient {
 public:
  // The signal is held by reference and has to outlive the client. The record buffer gets its full
  // size here, so that Record never has to allocate.
  LoopbackClient(const std::vector<float>& signal, std::size_t recordFrames)
      : signal_(signal), recorded_(recordFrames * kChannels, 0.0f) {}

  void Play(float* mix, UInt32 frames) override {
    const std::size_t samples = std::size_t{frames} * kChannels;
    // With 1000 samples left and a stereo buffer of 512 frames, 1000 are copied and the other 24
    // are filled with silence. Once the signal is used up this is 0 and the whole buffer is
    // silence.
    const std::size_t available =
        played_ < signal_.size() ? std::min(samples, signal_.size() - played_) : 0;
    std::copy_n(signal_.data() + played_, available, mix);
    std::fill(mix + available, mix + samples, 0.0f);
    played_ += available;
  }
  void Record(const float* input, UInt32 frames) override {
    // Limited to the room that is left: frames beyond the buffer's end are dropped rather than
    // written past it.
    const std::size_t samples =
        std::min(std::size_t{frames} * kChannels, recorded_.size() - written_);
    std::copy_n(input, samples, recorded_.data() + written_);
    written_ += samples;
    // Published in frames for the thread that draws the progress bar. Relaxed order is enough
    // because the count is shown and no other data is read on the strength of it.
    recordedTotal_.store(written_ / kChannels, std::memory_order_relaxed);
  }
  std::size_t recordedFrames() const { return recordedTotal_.load(std::memory_order_relaxed); }
  std::vector<float> TakeRecording() {
    // To be called after IO has stopped, since written_ and the buffer are not guarded. Shrinking
    // drops the part that was never filled, and the move leaves the client without a recording.
    recorded_.resize(written_);
    return std::move(recorded_);
  }

 private:
  const std::vector<float>& signal_;
  std::size_t played_ = 0;
  std::vector<float> recorded_;
  std::size_t written_ = 0;
  std::atomic<std::size_t> recordedTotal_{0};
};

std::filesystem::path DefaultRecordingPath() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The process id keeps two runs started within the same second from writing to one file.
  return std::filesystem::temp_directory_path() / "zentavo-plugin-host" /
         ("loopback-" + std::string(stamp) + "-" + std::to_string(::getpid()) + ".wav");
}

std::vector<float> ReadAudioFile(const std::filesystem::path& file, Float64& rate) {
  SF_INFO info{};
  SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
  if (sound == nullptr)
    throw std::runtime_error("cannot read " + file.string() + ": " + sf_strerror(nullptr));
  std::vector<float> frames(static_cast<std::size_t>(info.frames) *
                            static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(sound, frames.data(), info.frames);
  // Closed before the checks, so the handle is released on the throwing path too. From here on the
  // number of frames actually read counts, not the one the header promised.
  sf_close(sound);
  if (got <= 0) throw std::runtime_error(file.string() + " holds no audio frames");
  rate = info.samplerate;
  // Mono is played on both channels; beyond two channels only the first two are played.
  std::vector<float> stereo(static_cast<std::size_t>(got) * kChannels);
  const auto channels = static_cast<std::size_t>(info.channels);
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    stereo[i * 2] = frames[i * channels];
    // In a file with six channels, frame 3 takes samples 18 and 19. In a mono file the offset is
    // 0, so both sides get the same sample.
    stereo[i * 2 + 1] = frames[i * channels + (channels > 1 ? 1 : 0)];
  }
  return stereo;
}

// A float WAV opened before the run, so that a place that cannot be written fails before any IO.
// A recording never finished is removed.
class WavWriter {
 public:
  // A failure is handed back through error with sound_ left null, and the caller has to ask open()
  // before writing.
  WavWriter(std::filesystem::path file, Float64 rate, std::string& error) : file_(std::move(file)) {
    std::error_code ignored;
    // The result is ignored because a missing directory makes the open below fail, and that
    // failure carries the message.
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ignored);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(kChannels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    sound_ = sf_open(file_.c_str(), SFM_WRITE, &info);
    if (sound_ == nullptr) error = sf_strerror(nullptr);
  }
  // Closing comes before removing. finished_ turns true only after a complete write, so a run that
  // returns early leaves no file behind.
  ~WavWriter() {
    if (sound_ == nullptr) return;
    sf_close(sound_);
    if (!finished_) {
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
    }
  }
  // A copy would close the same handle a second time and could remove the file under the other
  // writer.
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open() const { return sound_ != nullptr; }

  bool Write(const std::vector<float>& samples, std::string& error) {
    const auto frames = static_cast<sf_count_t>(samples.size() / kChannels);
    // The library counts frames, not samples, hence the division above. A short write counts as a
    // failure and leaves finished_ false, so the destructor removes the file.
    finished_ = sf_writef_float(sound_, samples.data(), frames) == frames;
    if (!finished_) error = sf_strerror(sound_);
    return finished_;
  }

 private:
  std::filesystem::path file_;
  SNDFILE* sound_ = nullptr;
  bool finished_ = false;
};

float ParseVolumeGain(const std::string& text, bool& decibels, Float32& number) {
  std::string value = text;
  // The suffix chooses the unit: "-6dB" gives decibels with the number -6, and "0.5" is taken as a
  // scalar. The caller needs the number and the unit to send the set, and the returned gain to
  // predict the recording.
  decibels = value.size() >= 2 &&
             (value.substr(value.size() - 2) == "dB" || value.substr(value.size() - 2) == "db");
  if (decibels) value.resize(value.size() - 2);
  char* end = nullptr;
  number = std::strtof(value.c_str(), &end);
  // The parse must use up the whole text, so "0.5x" is refused. The empty case needs its own test,
  // because strtof on an empty string also stops at the terminator: "dB" alone ends up here.
  if (value.empty() || *end != '\0')
    throw std::invalid_argument("\"" + text + "\" is not a volume (\"-6dB\" or a scalar 0..1)");
  return decibels ? VolumeGainForDecibels(number) : VolumeGainForScalar(number);
}

// The device's control of a kind on one side, from the device's own list: the object tree does
// not reach the device while the box is released.
std::optional<AudioObjectID> DeviceControl(const Driver& driver, ObjectKind kind, bool input) {
  const AudioObjectPropertyScope scope =
      input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
  for (AudioObjectID control :
       driver.GetObjectList(kDeviceID, Address(kAudioObjectPropertyControlList))) {
    // The first control that matches in both kind and side wins. A control whose scope cannot be
    // read compares as an empty optional and so matches neither side.
    if (KindOfObject(driver, control) == kind &&
        driver.GetValue<UInt32>(control, Address(kAudioControlPropertyScope)) == scope)
      return control;
  }
  return std::nullopt;
}

// RunLoopbackJob asks this before it touches the device, so that a released box gives a plain
// message instead of a later failure.
bool DeviceListed(const Driver& driver) {
  const auto devices = driver.GetObjectList(kPlugInObject, Address(kAudioPlugInPropertyDeviceList));
  return std::find(devices.begin(), devices.end(), kDeviceID) != devices.end();
}

// The gain a volume control holds now: the one this host set, else what the device reports.
float CurrentGain(Session& session, AudioObjectID control) {
  // The stored gain was computed from the very number that was sent, so the prediction does not
  // depend on how the device reports it back.
  if (auto known = session.knownGains().find(control); known != session.knownGains().end())
    return known->second;
  const auto decibels =
      session.driver().GetValue<Float32>(control, Address(kAudioLevelControlPropertyDecibelValue));
  // If the device gives no decibel value, the gain is taken as 1, that is, unchanged samples.
  return decibels ? VolumeGainForDecibels(*decibels) : 1.0f;
}

void DrawProgress(std::ostream& err, double fraction) {
  constexpr int kWidth = 40;
  // A fraction of 0.5 fills 20 of the 40 places. The clamp matters because whole cycles can record
  // slightly more than the total, and a negative count of dots would turn into a huge string
  // length.
  const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kWidth);
  err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
      << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] " << std::setw(3)
      << static_cast<int>(fraction * 100) << "%" << std::flush;
}

}  // namespace

std::string ChangeRate(Session& session, Float64 rate) {
  const Driver& driver = session.driver();
  // An empty string means success here and at the later returns. When the rate is already right
  // nothing is requested, so no configuration change is waited for.
  if (driver.NominalRate() == rate) return {};
  // Counted before the request: a change that completes before the wait below begins is then still
  // seen as a new one.
  const std::size_t before = session.host().configurationChanges();
  const OSStatus status =
      driver.SetValue(kDeviceID, Address(kAudioDevicePropertyNominalSampleRate), rate);
  if (status != 0) {
    std::ostringstream why;
    why << "the device refused the rate " << rate << " Hz (" << StatusText(status) << ")";
    return why.str();
  }
  // The change is asked for from another thread and performed on the host's.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
    session.host().WaitForConfigurationChanges(before + 1, std::chrono::milliseconds(100));
    // The rate itself decides, not the count, since a different configuration change could also
    // raise the count. The loop looks again about every 100 ms and gives up after 5 seconds.
    if (driver.NominalRate() == rate) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  std::ostringstream why;
  why << "the device did not change to " << rate << " Hz";
  return why.str();
}

LoopbackResult RunLoopbackJob(Session& session, const LoopbackOptions& options, std::ostream& err) {
  LoopbackResult result;
  const Driver& driver = session.driver();
  // Moves the whole result out, so every use has to be returned at once. ok is not yet set on
  // these paths, which is how the caller tells a failure.
  auto fail = [&result](std::string why) {
    result.error = std::move(why);
    return std::move(result);
  };
  // Written as a negated range so that NaN is refused as well.
  if (!(options.seconds >= kMinSeconds && options.seconds <= kMaxSeconds))
    return fail("the length must be " + FormatSeconds(kMinSeconds) + " to " +
                FormatSeconds(kMaxSeconds) + " seconds");
  if (options.bufferFrames < kMinBufferFrames || options.bufferFrames > kMaxBufferFrames) {
    return fail("the buffer size must be " + std::to_string(kMinBufferFrames) + " to " +
                std::to_string(kMaxBufferFrames) + " frames");
  }

  if (!DeviceListed(driver)) return fail("the box is released: set box bxon 1");

  std::vector<float> signal;
  // An explicit rate wins over the file's. If neither settles it, this stays empty and the device
  // keeps its current rate.
  std::optional<Float64> rate = options.rate;
  if (options.input) {
    Float64 fileRate = 0;
    try {
      signal = ReadAudioFile(*options.input, fileRate);
    } catch (const std::runtime_error& error) {
      return fail(error.what());
    }
    // Played at the file's own rate when the device has it; never resampled.
    if (!rate) {
      std::vector<std::byte> data;
      driver.Get(kDeviceID, Address(kAudioDevicePropertyAvailableNominalSampleRates), data);
      bool available = false;
      // The property is a packed array of ranges. The bound ignores an incomplete entry at the
      // end, and the copy avoids reading a range from bytes that may not be aligned for it.
      for (std::size_t at = 0; at + sizeof(AudioValueRange) <= data.size();
           at += sizeof(AudioValueRange)) {
        AudioValueRange range;
        std::memcpy(&range, data.data() + at, sizeof range);
        // Both ends count as inside, so a range from 48000 to 48000 accepts exactly that rate.
        available = available || (fileRate >= range.mMinimum && fileRate <= range.mMaximum);
      }
      if (available)
        rate = fileRate;
      else
        err << "plugin-host: warning: " << options.input->string() << " is at " << fileRate
            << " Hz, which the device does not offer; it is played unresampled\n";
    }
  }
  if (rate) {
    if (std::string why = ChangeRate(session, *rate); !why.empty()) return fail(why);
  }
  // Read after any change, because the length of the test signal depends on it: 2 seconds at 48000
  // Hz are 96000 frames.
  result.rate = driver.NominalRate();
  result.bufferFrames = options.bufferFrames;
  if (!options.input)
    signal = MakeTestSignal(static_cast<std::size_t>(std::llround(options.seconds * result.rate)));

  // A missing control is no error by itself. It becomes one below if an option asks to set it, and
  // otherwise counts as gain 1 or not muted.
  const auto outVolume = DeviceControl(driver, ObjectKind::kVolume, false),
             inVolume = DeviceControl(driver, ObjectKind::kVolume, true);
  const auto outMute = DeviceControl(driver, ObjectKind::kMute, false),
             inMute = DeviceControl(driver, ObjectKind::kMute, true);
  try {
    // Pairing each option with its control lets one loop serve both sides. *text is the optional
    // as given and **text the string in it.
    const std::pair<const std::optional<std::string>*, std::optional<AudioObjectID>> volumes[] = {
        {&options.outputVolume, outVolume}, {&options.inputVolume, inVolume}};
    for (const auto& [text, control] : volumes) {
      if (!*text) continue;
      if (!control) return fail("the device has no volume control for that side");
      bool decibels = false;
      Float32 number = 0;
      const float gain = ParseVolumeGain(**text, decibels, number);
      const auto selector =
          decibels ? kAudioLevelControlPropertyDecibelValue : kAudioLevelControlPropertyScalarValue;
      if (const OSStatus status = driver.SetValue(*control, Address(selector), number);
          status != 0) {
        return fail("the volume control refused " + **text + " (" + StatusText(status) + ")");
      }
      // Stored after the device accepted the volume, and in time for CurrentGain below, which
      // takes this entry as the gain in effect.
      session.knownGains()[*control] = gain;
    }
  } catch (const std::invalid_argument& error) {
    return fail(error.what());
  }
  const std::pair<const std::optional<bool>*, std::optional<AudioObjectID>> mutes[] = {
      {&options.muteOutput, outMute}, {&options.muteInput, inMute}};
  for (const auto& [flag, control] : mutes) {
    // An option that was not given leaves the mute as it is, which differs from false, which
    // switches it off.
    if (!*flag) continue;
    if (!control) return fail("the device has no mute control for that side");
    const UInt32 value = **flag ? 1 : 0;
    if (const OSStatus status =
            driver.SetValue(*control, Address(kAudioBooleanControlPropertyValue), value);
        status != 0) {
      return fail("the mute control refused the set (" + StatusText(status) + ")");
    }
  }
  // Read after the sets above, so the result describes the state the run is made in, whether it
  // was set here or found that way.
  result.gainOut = outVolume ? CurrentGain(session, *outVolume) : 1.0f;
  result.gainIn = inVolume ? CurrentGain(session, *inVolume) : 1.0f;
  auto muted = [&driver](std::optional<AudioObjectID> control) {
    // A mute that cannot be read counts as off.
    return control && driver.GetValue<UInt32>(*control, Address(kAudioBooleanControlPropertyValue))
                              .value_or(0) != 0;
  };
  result.outputMuted = muted(outMute);
  result.inputMuted = muted(inMute);

  // Long enough for everything played to come back: the signal, then one zero time stamp period
  // (the device's clock runs its ring within it) and the device's own delays.
  const UInt32 frames = options.bufferFrames;
  const UInt32 period =
      driver.GetValue<UInt32>(kDeviceID, Address(kAudioDevicePropertyZeroTimeStampPeriod))
          .value_or(16384);
  // With a period of 16384 and buffers of 512 frames the tail is 17408. One second at 48000 Hz
  // then needs 65408 frames, which rounds up to 128 cycles, or 65536 frames.
  const std::size_t tail = std::size_t{period} + 2 * frames;
  const std::size_t total = signal.size() / kChannels + tail;
  const UInt64 cycles = (total + frames - 1) / frames;

  std::optional<WavWriter> recording;
  if (options.writeRecording) {
    result.recording = options.output.value_or(DefaultRecordingPath());
    std::string why;
    // From here on, each early return destroys the writer and so removes the unfinished file.
    recording.emplace(result.recording, result.rate, why);
    if (!recording->open()) return fail("cannot write " + result.recording.string() + ": " + why);
  }

  // Sized for whole cycles rather than for the total, so the last cycle fits completely.
  LoopbackClient client(signal, cycles * frames);
  IoEngine engine(driver, client);
  session.UseEngine(&engine);
  IoSettings settings;
  settings.bufferFrames = frames;
  settings.offline = options.offline;
  settings.maxCycles = cycles;
  if (const OSStatus status = engine.Start(settings); status != 0) {
    // The engine lives on this stack frame, so the session must drop its pointer before the
    // return.
    session.UseEngine(nullptr);
    return fail("IO did not start (" + StatusText(status) + ")");
  }
  // The bar needs a terminal on standard error. An offline run gets one only above 480000 frames.
  const bool bar =
      options.progress && ::isatty(STDERR_FILENO) && (!options.offline || total > 10 * 48000);
  const auto seconds = static_cast<double>(total) / result.rate;
  // Twice the playing time plus a minute: 65408 frames at 48000 Hz last about 1.36 s, which gives
  // roughly 62.7 s before the run is given up.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 2000) + 60000);
  bool done = false;
  // The wait comes first in the condition, so done holds its latest answer even when the deadline
  // ends the loop.
  while (!(done = engine.WaitUntilDone(std::chrono::milliseconds(100))) &&
         std::chrono::steady_clock::now() < deadline) {
    if (bar)
      DrawProgress(err, static_cast<double>(client.recordedFrames()) / static_cast<double>(total));
  }
  if (bar) {
    DrawProgress(
        err,
        done ? 1.0 : static_cast<double>(client.recordedFrames()) / static_cast<double>(total));
    err << "\n";
  }
  // Stopped before the statistics and the recording are taken, since the client's buffer is not
  // guarded against a running cycle. The timeout is checked after this, so that path also leaves
  // the session without the engine.
  engine.Stop();
  session.UseEngine(nullptr);
  const IoStats stats = engine.stats();
  if (!done) return fail("the IO cycles did not finish in time");

  result.cycles = stats.cycles;
  result.missedCycles = stats.missedCycles;
  // Seconds of audio handled divided by the time spent busy, or 0 when no busy time was measured,
  // which avoids a division by zero.
  result.realTimeFactor = stats.busy.count() > 0 ? static_cast<double>(stats.cycles * frames) /
                                                       result.rate / stats.busy.count()
                                                 : 0;
  result.played = signal;
  result.recorded = client.TakeRecording();
  result.playedFrames = result.played.size() / kChannels;
  result.recordedFrames = result.recorded.size() / kChannels;
  // A mute counts as gain 0 in the prediction, while the result keeps the volume's own gain so
  // that the report can show both.
  const float effectiveOut = result.outputMuted ? 0.0f : result.gainOut;
  const float effectiveIn = result.inputMuted ? 0.0f : result.gainIn;
  result.analysis =
      AnalyseLoopback(result.played, result.recorded, effectiveOut, effectiveIn, tail);

  if (recording) {
    std::string why;
    // On failure ok stays false and the writer's destructor removes the partial file.
    if (!recording->Write(result.recorded, why))
      return fail("cannot write " + result.recording.string() + ": " + why);
  }
  result.ok = true;
  return result;
}

std::string LoopbackReport(const LoopbackResult& r, bool json) {
  const auto& a = r.analysis;
  // One mute or one zero gain on either side is enough to make silence the right outcome, and the
  // verdict below is worded to match.
  const bool expectSilence = r.outputMuted || r.inputMuted || r.gainOut == 0 || r.gainIn == 0;
  if (json) {
    // A latency that was not found is written as null, so it cannot be mistaken for a latency of 0
    // frames.
    nlohmann::json report = {
        {"rate", r.rate},
        {"bufferFrames", r.bufferFrames},
        {"playedFrames", r.playedFrames},
        {"recordedFrames", r.recordedFrames},
        {"gainOut", r.gainOut},
        {"gainIn", r.gainIn},
        {"outputMuted", r.outputMuted},
        {"inputMuted", r.inputMuted},
        {"latencyFrames", a.latency ? nlohmann::json(*a.latency) : nlohmann::json(nullptr)},
        {"exact", a.exact},
        {"largestError", a.largestError},
        {"silent", a.silent},
        {"dropouts", a.dropouts},
        {"lostFrames", a.lostFrames},
        {"strayFrames", a.strayFrames},
        {"cycles", r.cycles},
        {"missedCycles", r.missedCycles},
        {"realTimeFactor", r.realTimeFactor},
        {"recording", r.recording.string()}};
    return report.dump(2) + "\n";
  }
  std::ostringstream out;
  out << std::fixed;
  // Pads the name to 18 columns and returns the stream so that the value can follow. Precision is
  // not reset between rows, so a row that sets none prints with the one left by an earlier row.
  auto row = [&out](const char* name) -> std::ostream& {
    return out << "  " << std::left << std::setw(18) << name;
  };
  out << "loopback report\n";
  row("rate") << std::setprecision(0) << r.rate << " Hz\n";
  row("buffer size") << r.bufferFrames << " frames (" << std::setprecision(3)
                     << r.bufferFrames * 1000.0 / r.rate << " ms)\n";
  row("played") << r.playedFrames << " frames (" << r.playedFrames / r.rate << " s)\n";
  row("recorded") << r.recordedFrames << " frames"
                  << (r.recording.empty() ? "" : " -> " + r.recording.string()) << "\n";
  row("gains") << std::setprecision(6) << "output " << r.gainOut
               << (r.outputMuted ? " (muted)" : "") << ", input " << r.gainIn
               << (r.inputMuted ? " (muted)" : "") << "\n";
  if (a.latency) {
    // For example, 512 frames at 48000 Hz are shown as 10.667 ms.
    row("latency") << *a.latency << " frames (" << std::setprecision(3)
                   << *a.latency * 1000.0 / r.rate << " ms)\n";
  } else {
    row("latency") << (a.silent ? "none: silence came back" : "not found") << "\n";
  }
  // The expected silence is tested first, so a muted run gets that wording whether or not it was
  // exact, and the yes or NO before it carries the verdict.
  row("exact") << (a.exact ? "yes" : "NO")
               << (expectSilence ? ": silence expected"
                   : a.exact     ? ": recorded == played x gain_out x gain_in, in single precision"
                                 : ": recorded differs from played x gain_out x gain_in")
               << "\n";
  // In fixed notation with three decimals a small error would read as 0.000, so this row alone is
  // scientific and then switches back.
  row("largest error") << std::scientific << std::setprecision(3) << a.largestError << std::fixed
                       << "\n";
  row("dropouts") << a.dropouts << " (" << a.lostFrames << " frames lost)\n";
  row("missed cycles") << r.missedCycles << " of " << r.cycles << "\n";
  row("real-time factor") << std::setprecision(1) << r.realTimeFactor << "x\n";
  return out.str();
}

int RunLoopback(const CommonOptions& common, const LoopbackOptions& options, bool json,
                std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  const LoopbackResult result = RunLoopbackJob(*session, options, err);
  // The exit codes keep two outcomes apart: 1 means the run could not be completed and has no
  // report, 2 means it was completed and reported but the recording was not exact.
  if (!result.ok) {
    err << "plugin-host: loopback: " << result.error << "\n";
    return 1;
  }
  out << LoopbackReport(result, json);
  return result.analysis.exact ? 0 : 2;
}

}  // namespace plugin_host
