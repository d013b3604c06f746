// Shared pieces of the clock and loopback tests: memory fenced by inaccessible pages, cycle
// records, and a fixture that runs IO on a fenced ring.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "driver_state.h"

// Memory whose neighbouring pages cannot be touched: the bytes end exactly at an inaccessible page
// and the page before them is inaccessible too, so any access past either end faults at once.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t bytes);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  Byte* data() const { return data_; }
  std::size_t size() const { return bytes_; }

 private:
  void* region_ = nullptr;
  std::size_t regionBytes_ = 0;
  Byte* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// A buffer of several GiB that costs a few MiB: its first and last kEndBytes are memory of their
// own, and everything between them is one kAliasBytes chunk mapped again and again, so a write
// anywhere in the middle lands in that one chunk. Fenced like GuardedBuffer.
class HugeBuffer {
 public:
  static constexpr std::size_t kEndBytes = std::size_t{2} << 20;
  static constexpr std::size_t kAliasBytes = std::size_t{2} << 20;

  explicit HugeBuffer(std::size_t bytes);
  ~HugeBuffer();
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;

  Byte* data() const { return data_; }
  std::size_t size() const { return bytes_; }
  // The first and the last kEndBytes (at least) of the buffer, and the chunk behind the middle.
  Byte* head() const { return data_; }
  std::size_t headBytes() const { return headBytes_; }
  Byte* tail() const { return data_ + bytes_ - tailBytes_; }
  std::size_t tailBytes() const { return tailBytes_; }
  Byte* aliasChunk() const { return alias_; }

 private:
  void* region_ = nullptr;
  std::size_t regionBytes_ = 0;
  Byte* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t headBytes_ = 0;
  std::size_t tailBytes_ = 0;
  Byte* alias_ = nullptr;
};

// A cycle whose ReadInput is placed at outputSampleTime and whose WriteMix at currentSampleTime.
AudioServerPlugInIOCycleInfo CycleAt(Float64 outputSampleTime, Float64 currentSampleTime);

// A byte that differs from its neighbours and is never 0, so that copies and clears show.
Byte PatternByte(std::size_t index);

Float32 FloatAt(const Byte* bytes, std::size_t offset);
void PutFloat(Byte* bytes, std::size_t offset, Float32 value);

// Sets the host clock by hand at ticks, with a 1/1 timebase, and recomputes the clock factor.
void UseManualClock(UInt64 ticks);

// IO running, with the driver's ring swapped for a fenced one for the length of the test.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Byte* ring() const { return ring_.data(); }
  void FillRingWithPattern();
  std::vector<Byte> RingCopy() const;

  static OSStatus Read(UInt32 frames, Float64 sampleTime, void* buffer,
                       AudioObjectID stream = kInputStreamObjectID);
  static OSStatus Write(UInt32 frames, Float64 sampleTime, void* buffer,
                        AudioObjectID stream = kOutputStreamObjectID);

 private:
  GuardedBuffer ring_{kRingBufferBytes};
  Byte* driverRing_ = nullptr;
};
