// The loopback job's IO client: the signal reaches the IO thread, and the recording leaves it,
// through two fixed rings, so that the job streams in reused blocks whatever the duration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "io_engine.h"
#include "prefaulted_buffer.h"

namespace plugin_host {

// Wakes a thread waiting on it; costs a system call only when someone waits.
class Doorbell {
 public:
  // Announces a wait; returns what Wait compares against.
  std::uint32_t Prepare();
  void Cancel();
  void Wait(std::uint32_t seen, std::chrono::milliseconds timeout);
  void Ring();

 private:
  std::atomic<std::uint32_t> rings_{0};
  std::atomic<bool> waiting_{false};
};

// One writer thread, one reader thread (or several that share the release); interleaved stereo
// frames, in memory faulted in before the run.
class FrameRing {
 public:
  explicit FrameRing(std::size_t capacityFrames);

  std::size_t readable() const;
  std::size_t writable() const;
  // The contiguous stretch that can be written now.
  std::span<float> WriteRegion();
  void Commit(std::size_t frames);
  // For the readers, who share the ring: what is there from an absolute frame on (contiguous),
  // and giving the frames before one back to the writer.
  std::span<const float> RegionFrom(std::size_t frame) const;
  void ReleaseTo(std::size_t frame);
  std::size_t released() const { return read_.load(std::memory_order_relaxed); }
  std::size_t written() const { return written_.load(std::memory_order_acquire); }

 private:
  PrefaultedBuffer memory_;
  float* samples_;
  std::size_t capacity_;
  std::atomic<std::size_t> written_{0}, read_{0};  // frames, over the whole run
};

// Plays what the job put in the play ring, then silence; records into the record ring. Offline
// the IO thread waits for the job (the clock is virtual); in real time it never waits, and what
// the job did not deliver in time is counted. The played frames stay in the play ring after the
// IO thread took them, until the job, which reads them too, releases them.
class StreamClient : public IoClient {
 public:
  // totalFrames: the run's length, after which the job is woken whatever is ready.
  StreamClient(std::size_t ringFrames, bool offline, std::size_t totalFrames);

  void Play(float* mix, UInt32 frames) override;
  void Record(const float* input, UInt32 frames) override;

  // The job's side.
  FrameRing& playRing() { return play_; }
  FrameRing& recordRing() { return record_; }
  // The job's signal thread committed frames to the play ring; wakes the IO thread when it
  // waits and has enough now.
  void Played(std::size_t frames);
  void EndOfSignal();
  void Cancel();
  Doorbell& jobBell() { return jobBell_; }
  void RingIo() { ioBell_.Ring(); }
  // Frames the IO thread has taken from the play ring.
  std::size_t playedFrames() const { return played_.load(std::memory_order_acquire); }
  std::size_t recordedFrames() const { return recorded_.load(std::memory_order_relaxed); }
  std::size_t underrunFrames() const { return underruns_.load(std::memory_order_relaxed); }
  std::size_t overrunFrames() const { return overruns_.load(std::memory_order_relaxed); }

 private:
  bool WaitForJob(bool (StreamClient::*ready)(UInt32) const, UInt32 frames);
  bool CanPlay(UInt32 frames) const;
  bool CanRecord(UInt32 frames) const;

  FrameRing play_, record_;
  const bool offline_;
  const std::size_t batch_;  // the job is woken once this much is ready for it
  const std::size_t total_;
  std::atomic<bool> ended_{false}, cancelled_{false};
  std::atomic<std::size_t> played_{0}, recorded_{0}, underruns_{0}, overruns_{0};
  Doorbell jobBell_, ioBell_;
};

}  // namespace plugin_host
