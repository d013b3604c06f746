/*
 * Reserves address space without access rights, then opens only the part a test may touch, so a
 * stray access stops the test instead of passing unseen. A failed mapping is reported through
 * ADD_FAILURE and leaves a null pointer, which callers check before use. The fixture starts IO,
 * lends its own fenced ring to the global driverState, and hands the driver's ring back before it
 * stops IO. The read and write helpers build a cycle record and go through DoIOOperation.
 */
#include "io_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "device_clock.h"
#include "driver_entry.h"
#include "driver_state.h"
#include "loopback_io.h"
#include "testing/host_clock.h"

namespace {

std::size_t PageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

GuardedBuffer::GuardedBuffer(std::size_t bytes) : bytes_(bytes) {
  // Whole pages plus one guard page at each end: 65544 bytes on 4096-byte pages take 17 data pages
  // in a region of 19.
  const std::size_t page = PageBytes();
  const std::size_t dataPages = (bytes + page - 1) / page;
  regionBytes_ = (dataPages + 2) * page;
  region_ = mmap(nullptr, regionBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region_ == MAP_FAILED) {
    region_ = nullptr;
    ADD_FAILURE() << "cannot map " << regionBytes_ << " bytes";
    return;
  }
  Byte* first = static_cast<Byte*>(region_) + page;
  if (mprotect(first, dataPages * page, PROT_READ | PROT_WRITE) != 0) {
    ADD_FAILURE() << "cannot open the mapped pages";
    return;
  }
  // Pushes the data against the closing guard page; in that example it starts 4088 bytes into its
  // first page. Set last, so it stays null when a system call failed.
  data_ = first + dataPages * page - bytes;
}

GuardedBuffer::~GuardedBuffer() {
  if (region_ != nullptr) munmap(region_, regionBytes_);
}

HugeBuffer::HugeBuffer(std::size_t bytes) : bytes_(bytes) {
  const std::size_t page = PageBytes();
  const std::size_t dataPages = (bytes + page - 1) / page;
  const std::size_t endPages = kEndBytes / page;
  // Both ends, the head's extra page and one whole chunk must fit, or alias_ could not reach the
  // full chunk.
  if (dataPages < 2 * endPages + 1 + kAliasBytes / page) {
    ADD_FAILURE() << "a huge buffer needs more than " << 2 * kEndBytes + kAliasBytes << " bytes";
    return;
  }
  regionBytes_ = (dataPages + 2) * page;
  region_ =
      mmap(nullptr, regionBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region_ == MAP_FAILED) {
    region_ = nullptr;
    ADD_FAILURE() << "cannot reserve " << regionBytes_ << " bytes";
    return;
  }
  Byte* first = static_cast<Byte*>(region_) + page;
  data_ = first + dataPages * page - bytes;
  // The head takes one page more, since the data begins part way into its first page.
  const std::size_t headPages = endPages + 1;
  // For 2^32 + 128 bytes on 4096-byte pages the data starts 3968 bytes into the first page, so 513
  // head pages hold 2 MiB + 128 bytes.
  headBytes_ = headPages * page - static_cast<std::size_t>(data_ - first);
  tailBytes_ = endPages * page;
  auto privateAt = [](Byte* at, std::size_t length) {
    return mmap(at, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                0) == at;
  };
  if (!privateAt(first, headPages * page) ||
      !privateAt(first + (dataPages - endPages) * page, tailBytes_)) {
    ADD_FAILURE() << "cannot map the ends of the huge buffer";
    return;
  }
  const int chunk = memfd_create("huge-buffer-chunk", 0);
  if (chunk < 0 || ftruncate(chunk, static_cast<off_t>(kAliasBytes)) != 0) {
    ADD_FAILURE() << "cannot make the shared chunk";
    if (chunk >= 0) close(chunk);
    return;
  }
  Byte* middle = first + headPages * page;
  Byte* const middleEnd = first + (dataPages - endPages) * page;
  bool mapped = true;
  // Each step maps offset 0 of the same file; the last length is cut at middleEnd so that it
  // cannot replace the tail.
  for (Byte* at = middle; at < middleEnd && mapped; at += kAliasBytes) {
    const auto length = std::min(kAliasBytes, static_cast<std::size_t>(middleEnd - at));
    mapped = mmap(at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, chunk, 0) == at;
  }
  // The mappings keep the chunk's memory alive without the descriptor.
  close(chunk);
  if (!mapped) {
    ADD_FAILURE() << "cannot map the middle of the huge buffer";
    return;
  }
  // Set last: a non-null aliasChunk() means that every mapping worked, which data() does not tell.
  alias_ = middle;
}

HugeBuffer::~HugeBuffer() {
  // One munmap over the reservation also drops the fixed mappings placed inside it.
  if (region_ != nullptr) munmap(region_, regionBytes_);
}

AudioServerPlugInIOCycleInfo CycleAt(Float64 outputSampleTime, Float64 currentSampleTime) {
  AudioServerPlugInIOCycleInfo cycle;
  std::memset(&cycle, 0, sizeof cycle);
  cycle.mOutputTime.mSampleTime = outputSampleTime;
  cycle.mCurrentTime.mSampleTime = currentSampleTime;
  // The fields the device must not use get values that would show if it did.
  cycle.mInputTime.mSampleTime = outputSampleTime + 1234.0;
  cycle.mMasterHostTicksPerFrame = 4321.0;
  cycle.mDeviceHostTicksPerFrame = 8765.0;
  return cycle;
}

Byte PatternByte(std::size_t index) {
  const auto mixed = static_cast<std::uint32_t>(index) * 2654435761u;
  // The remainder is 0 to 254, so the result is 1 to 255: index 0 gives 1, index 1 gives 214.
  return static_cast<Byte>(1 + (mixed >> 16) % 255);
}

Float32 FloatAt(const Byte* bytes, std::size_t offset) {
  Float32 value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

void PutFloat(Byte* bytes, std::size_t offset, Float32 value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

void UseManualClock(UInt64 ticks) {
  HostClockSetTimebase(1, 1);
  HostClockSet(ticks);
  UpdateHostTicksPerFrame();
}

void LoopbackTest::SetUp() {
  UseManualClock(1000);
  ASSERT_EQ(StartIO(driverRef, kDeviceObjectID, 0), kAudioHardwareNoError);
  ASSERT_NE(driverState.ringBuffer, nullptr);
  ASSERT_NE(ring_.data(), nullptr);
  // Stays null if an assertion above failed, which tells TearDown that no ring was swapped.
  driverRing_ = driverState.ringBuffer;
  driverState.ringBuffer = ring_.data();
}

void LoopbackTest::TearDown() {
  if (driverRing_ == nullptr) return;
  // Must come before StopIO, so that the driver ends IO with its own ring and not with memory the
  // fixture owns.
  driverState.ringBuffer = driverRing_;
  EXPECT_EQ(StopIO(driverRef, kDeviceObjectID, 0), kAudioHardwareNoError);
}

void LoopbackTest::FillRingWithPattern() {
  for (std::size_t i = 0; i < kRingBufferBytes; ++i) ring()[i] = PatternByte(i);
}

std::vector<Byte> LoopbackTest::RingCopy() const {
  return std::vector<Byte>(ring(), ring() + kRingBufferBytes);
}

OSStatus LoopbackTest::Read(UInt32 frames, Float64 sampleTime, void* buffer, AudioObjectID stream) {
  // The current time is a decoy 999 frames off; Write puts the decoy in the output time instead.
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(sampleTime, sampleTime + 999.0);
  return DoIOOperation(driverRef, kDeviceObjectID, stream, 0,
                       kAudioServerPlugInIOOperationReadInput, frames, &cycle, buffer, nullptr);
}

OSStatus LoopbackTest::Write(UInt32 frames, Float64 sampleTime, void* buffer,
                             AudioObjectID stream) {
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(sampleTime - 999.0, sampleTime);
  return DoIOOperation(driverRef, kDeviceObjectID, stream, 0, kAudioServerPlugInIOOperationWriteMix,
                       frames, &cycle, buffer, nullptr);
}
