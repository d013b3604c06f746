/*
 * Carries audio between the IO thread and the job through two rings of stereo frames, one each
 * way, and two bells that wake whichever side waits. Positions are absolute frame counts over the
 * whole run; the modulo is taken only to address samples. The release store of the written count
 * publishes the samples, so Commit must follow the copy. Play copies frames out but does not
 * release them: until the job calls ReleaseTo, that room cannot be written again.
 */
#include "stream_client.h"

#include <algorithm>
#include <climits>
#include <thread>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace plugin_host {
namespace {

constexpr std::size_t kStereo = 2;

#ifdef __linux__
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
               std::chrono::milliseconds timeout) {
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  relative.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
  // The kernel sleeps only while the word still equals seen, so a ring between Prepare and this
  // call makes it return at once.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &relative,
          nullptr, 0);
}
void FutexWakeAll(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}
#else
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
               std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (word.load() == seen && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}
void FutexWakeAll(std::atomic<std::uint32_t>&) {}
#endif

}  // namespace

std::uint32_t Doorbell::Prepare() {
  waiting_.store(true);
  return rings_.load();
}

void Doorbell::Cancel() { waiting_.store(false); }

void Doorbell::Wait(std::uint32_t seen, std::chrono::milliseconds timeout) {
  FutexWait(rings_, seen, timeout);
  waiting_.store(false);
}

void Doorbell::Ring() {
  // Counts before looking at waiting_, while Prepare sets waiting_ before reading the count:
  // either the ring sees the waiter, or the waiter already holds the new count. Swapping either
  // pair could lose a wake-up.
  rings_.fetch_add(1);
  if (waiting_.exchange(false)) FutexWakeAll(rings_);
}

FrameRing::FrameRing(std::size_t capacityFrames)
    : memory_(capacityFrames * kStereo * sizeof(float)),
      samples_(static_cast<float*>(memory_.data())),
      capacity_(capacityFrames) {}

std::size_t FrameRing::readable() const {
  return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
}

std::size_t FrameRing::writable() const {
  return capacity_ -
         (written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
}

std::span<float> FrameRing::WriteRegion() {
  const std::size_t at = written_.load(std::memory_order_relaxed) % capacity_;
  // With capacity 8, 6 written and 3 released, 5 frames are free but only 2 lie before the end;
  // after Commit(2) the next region starts at 0 and holds 3.
  const std::size_t count = std::min(writable(), capacity_ - at);
  return {samples_ + at * kStereo, count * kStereo};
}

void FrameRing::Commit(std::size_t frames) {
  written_.store(written_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
}

// Only the written end is checked: the caller must not ask for a frame already released, which the
// writer may be overwriting.
std::span<const float> FrameRing::RegionFrom(std::size_t frame) const {
  const std::size_t written = written_.load(std::memory_order_acquire);
  if (frame >= written) return {};
  const std::size_t at = frame % capacity_;
  const std::size_t count = std::min(written - frame, capacity_ - at);
  return {samples_ + at * kStereo, count * kStereo};
}

void FrameRing::ReleaseTo(std::size_t frame) { read_.store(frame, std::memory_order_release); }

StreamClient::StreamClient(std::size_t ringFrames, bool offline, std::size_t totalFrames)
    : play_(ringFrames),
      record_(ringFrames),
      offline_(offline),
      batch_(ringFrames / 4),
      total_(totalFrames) {}

bool StreamClient::CanPlay(UInt32 frames) const {
  // Measured from what the IO thread has played, not from what was released. After the end any
  // count passes, since Play pads with silence.
  return play_.written() - played_.load(std::memory_order_relaxed) >= frames ||
         ended_.load(std::memory_order_acquire);
}

bool StreamClient::CanRecord(UInt32 frames) const { return record_.writable() >= frames; }

bool StreamClient::WaitForJob(bool (StreamClient::*ready)(UInt32) const, UInt32 frames) {
  if ((this->*ready)(frames)) return true;
  // Once waiting, wait for a batch: the threads then take turns in large steps.
  const auto resume = static_cast<UInt32>(std::max<std::size_t>(frames, batch_));
  while (!(this->*ready)(resume)) {
    // Real time leaves here without sleeping, after a last look at the smaller need; offline only
    // Cancel leads here.
    if (!offline_ || cancelled_.load()) return (this->*ready)(frames);
    const std::uint32_t seen = ioBell_.Prepare();
    // Looks again after Prepare: a change rung before it is already in seen, so Wait would sleep
    // through it until the timeout.
    if ((this->*ready)(resume)) {
      ioBell_.Cancel();
      break;
    }
    jobBell_.Ring();  // the job may be waiting for room or for frames
    ioBell_.Wait(seen, std::chrono::milliseconds(50));
  }
  return true;
}

void StreamClient::Play(float* mix, UInt32 frames) {
  WaitForJob(&StreamClient::CanPlay, frames);
  std::size_t done = 0, at = played_.load(std::memory_order_relaxed);
  while (done < frames) {
    const auto region = play_.RegionFrom(at);
    const std::size_t n = std::min(region.size() / kStereo, std::size_t{frames} - done);
    if (n == 0) break;
    std::copy_n(region.data(), n * kStereo, mix + done * kStereo);
    at += n;
    done += n;
  }
  played_.store(at, std::memory_order_release);
  std::fill(mix + done * kStereo, mix + std::size_t{frames} * kStereo, 0.0f);
  // A shortfall after the end of the signal is the planned silence, not an underrun.
  if (done < frames && !ended_.load(std::memory_order_acquire))
    underruns_.fetch_add(frames - done, std::memory_order_relaxed);
}

void StreamClient::Record(const float* input, UInt32 frames) {
  if (!WaitForJob(&StreamClient::CanRecord, frames) && !CanRecord(frames)) {
    // The cycle is dropped whole, yet still added to recorded_, so the run reaches its total and
    // the job is woken.
    overruns_.fetch_add(frames, std::memory_order_relaxed);
    if (recorded_.fetch_add(frames, std::memory_order_relaxed) + frames >= total_) jobBell_.Ring();
    return;
  }
  std::size_t done = 0;
  while (done < frames) {
    const auto region = record_.WriteRegion();
    const std::size_t n = std::min(region.size() / kStereo, std::size_t{frames} - done);
    std::copy_n(input + done * kStereo, n * kStereo, region.data());
    record_.Commit(n);
    done += n;
  }
  const std::size_t recorded = recorded_.fetch_add(frames, std::memory_order_relaxed) + frames;
  const std::size_t ready = record_.readable();
  // Rings in the cycle that crosses the batch: with a batch of 2048 and cycles of 512, at 2048
  // ready but not at 2560. From total_ on, each cycle rings.
  if ((ready >= batch_ && ready - frames < batch_) || recorded >= total_) jobBell_.Ring();
}

void StreamClient::Played(std::size_t frames) {
  play_.Commit(frames);
  if (CanPlay(static_cast<UInt32>(batch_))) ioBell_.Ring();
}

void StreamClient::EndOfSignal() {
  ended_.store(true, std::memory_order_release);
  ioBell_.Ring();
}

void StreamClient::Cancel() {
  cancelled_.store(true);
  ioBell_.Ring();
}

}  // namespace plugin_host
