// The xruns of the PipeWire graph as its daemon's profiler reports them: what a test needs to
// tell a loss of the machine's (the graph missed a cycle, or a node of it reported an xrun) from
// one of the device's. It runs on a thread loop of its own against the session's daemon.
#pragma once

#include <pipewire/pipewire.h>
// After the above, which they build on.
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace pipewire_test {

class GraphXruns {
 public:
  GraphXruns() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("graph-xruns", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    // The client side of the profiler's protocol comes with its module.
    pw_context_load_module(context_, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    pw_thread_loop_lock(loop_);
    pw_thread_loop_start(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ != nullptr) {
      registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
      pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
    }
    pw_thread_loop_unlock(loop_);
  }
  ~GraphXruns() {
    pw_thread_loop_lock(loop_);
    if (profiler_ != nullptr) {
      spa_hook_remove(&profilerListener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(profiler_));
    }
    if (registry_ != nullptr) {
      spa_hook_remove(&registryListener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  GraphXruns(const GraphXruns&) = delete;
  GraphXruns& operator=(const GraphXruns&) = delete;

  // Whether the daemon's profiler is there to be listened to (its global bound).
  bool Listening() {
    std::lock_guard lock(mutex_);
    return bound_;
  }

  // The xruns seen so far: those the drivers counted (a node that reported one), the cycles a
  // driver began again before its graph had finished, and the cycles a driver woke too late to
  // begin (its cycle began a period or more after it was due: the machine did not run it, and
  // PipeWire's own clients, which fill and empty their buffers outside the graph's thread, can
  // lose a quantum then). The daemon sends what it profiled once
  // a second, so this waits for a report made after the call, at most a few seconds (none comes
  // while no driver runs, and then nothing is missed).
  unsigned Xruns() {
    std::unique_lock lock(mutex_);
    const auto asked = reports_;
    cv_.wait_for(lock, std::chrono::seconds(3), [&] { return reports_ >= asked + 2; });
    unsigned total = incomplete_ + lateCycles_;
    for (const auto& [id, count] : driverXruns_) total += count;
    return total;
  }

 private:
  // A follower's state when its driver profiled the cycle; any before finished is a cycle the
  // graph did not complete in time.
  static constexpr int32_t kFinished = 3;

  // The cycles a driver's wake-up passed over: none while it begins each cycle within half a
  // period of when it was due.
  static unsigned LateCycles(int64_t duration, spa_fraction rate, int64_t previousSignal,
                             int64_t signal) {
    if (duration <= 0 || rate.num == 0 || rate.denom == 0 || previousSignal <= 0 ||
        signal <= previousSignal)
      return 0;
    const double period = 1e9 * static_cast<double>(duration) * rate.num / rate.denom;
    const double periods = static_cast<double>(signal - previousSignal) / period;
    return periods < 1.5 ? 0 : static_cast<unsigned>(periods + 0.5) - 1;
  }

  static void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                       const spa_dict*) {
    auto* self = static_cast<GraphXruns*>(data);
    if (self->profiler_ != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0) return;
    self->profiler_ = static_cast<pw_profiler*>(
        pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
    if (self->profiler_ == nullptr) return;
    pw_profiler_add_listener(self->profiler_, &self->profilerListener_, &kProfilerEvents, self);
    std::lock_guard lock(self->mutex_);
    self->bound_ = true;
  }

  static void OnProfile(void* data, const spa_pod* pod) {
    auto* self = static_cast<GraphXruns*>(data);
    std::lock_guard lock(self->mutex_);
    if (!spa_pod_is_struct(pod)) return;
    const auto* body = static_cast<const std::uint8_t*>(SPA_POD_BODY_CONST(pod));
    const std::uint32_t size = SPA_POD_BODY_SIZE(pod);
    for (auto* cycle = reinterpret_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, cycle);
         cycle = static_cast<const spa_pod*>(spa_pod_next(cycle))) {
      if (!spa_pod_is_object_type(cycle, SPA_TYPE_OBJECT_Profiler)) continue;
      int32_t driver = -1, xruns = -1;
      bool incomplete = false;
      int64_t duration = 0, previousSignal = 0, signal = 0;
      spa_fraction rate{0, 0};
      const auto* object = reinterpret_cast<const spa_pod_object*>(cycle);
      for (auto* prop = spa_pod_prop_first(&object->body);
           spa_pod_prop_is_inside(&object->body, object->pod.size, prop);
           prop = spa_pod_prop_next(prop)) {
        auto* value = const_cast<spa_pod*>(&prop->value);
        if (prop->key == SPA_PROFILER_info) {
          int64_t counter = 0;
          float load[3] = {};
          spa_pod_parse_struct(value, SPA_POD_Long(&counter), SPA_POD_Float(&load[0]),
                               SPA_POD_Float(&load[1]), SPA_POD_Float(&load[2]),
                               SPA_POD_Int(&xruns));
        } else if (prop->key == SPA_PROFILER_clock) {
          int32_t flags = 0, id = 0;
          const char* name = nullptr;
          int64_t nsec = 0, position = 0;
          spa_pod_parse_struct(value, SPA_POD_Int(&flags), SPA_POD_Int(&id),
                               SPA_POD_String(&name), SPA_POD_Long(&nsec),
                               SPA_POD_Fraction(&rate), SPA_POD_Long(&position),
                               SPA_POD_Long(&duration));
        } else if (prop->key == SPA_PROFILER_driverBlock) {
          const char* name = nullptr;
          spa_pod_parse_struct(value, SPA_POD_Int(&driver), SPA_POD_String(&name),
                               SPA_POD_Long(&previousSignal), SPA_POD_Long(&signal));
        } else if (prop->key == SPA_PROFILER_followerBlock) {
          int32_t id = 0, status = kFinished;
          const char* name = nullptr;
          int64_t times[4] = {};
          if (spa_pod_parse_struct(value, SPA_POD_Int(&id), SPA_POD_String(&name),
                                   SPA_POD_Long(&times[0]), SPA_POD_Long(&times[1]),
                                   SPA_POD_Long(&times[2]), SPA_POD_Long(&times[3]),
                                   SPA_POD_Int(&status)) >= 0)
            incomplete |= status < kFinished;
        }
      }
      // The count is the driver's since it was made; the session is the test's own.
      if (driver >= 0 && xruns >= 0) self->driverXruns_[driver] = static_cast<unsigned>(xruns);
      if (incomplete) ++self->incomplete_;
      self->lateCycles_ += LateCycles(duration, rate, previousSignal, signal);
    }
    ++self->reports_;
    self->cv_.notify_all();
  }

  static constexpr pw_registry_events kRegistryEvents = {
      PW_VERSION_REGISTRY_EVENTS,
      OnGlobal,
      nullptr,
  };
  static constexpr pw_profiler_events kProfilerEvents = {PW_VERSION_PROFILER_EVENTS, OnProfile};

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_profiler* profiler_ = nullptr;
  spa_hook registryListener_{}, profilerListener_{};

  std::mutex mutex_;
  std::condition_variable cv_;
  bool bound_ = false;
  std::uint64_t reports_ = 0;
  unsigned incomplete_ = 0, lateCycles_ = 0;
  std::map<int32_t, unsigned> driverXruns_;
};

}  // namespace pipewire_test
