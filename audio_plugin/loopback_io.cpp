// The loopback: WriteMix adds the scaled output mix into the ring at the cycle's current sample
// time, ReadInput copies the ring back out at the cycle's output sample time and clears a stretch
// behind what it read. Runs on the audio server's IO thread: no allocation, no system call, no lock
// but ioLock.
#include "loopback_io.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "driver_state.h"

namespace {

constexpr std::size_t kRingBytes = kRingBufferBytes;
constexpr std::size_t kRingSamples = kRingBufferBytes / sizeof(Float32);
constexpr UInt32 kRingPositionMask = kRingBufferBytes - 1;
static_assert((kRingBufferBytes & kRingPositionMask) == 0, "positions keep the low bits");
constexpr Float64 kBytesPerFrameF = static_cast<Float64>(kBytesPerFrame);
// The bounds of int64 as Float64; both convert exactly, and the range [-2^63, 2^63) is what
// truncation to int64 is defined for.
constexpr Float64 kInt64Low = -9223372036854775808.0;
constexpr Float64 kInt64High = 9223372036854775808.0;
// 2^49 frames. A whole number of frames below it in magnitude is a byte count below 2^52, and so
// is that count less any lag below 2^32: every step of the Float64 rule is then exact, and integer
// arithmetic gives the same position.
constexpr Float64 kExactFrameLimit = 562949953421312.0;
constexpr UInt32 kSampleAlignMask = ~static_cast<UInt32>(sizeof(Float32) - 1);

// The ring position (0 to 65535) of sample time t with an adjustment in bytes, by the Float64
// rule: the low 16 bits of t * 8 + adjustment truncated toward zero. Beyond the range of
// int64 the same rule is applied to the exact integer that the Float64 holds (every Float64 that
// large is a whole number); a NaN or an infinity, which names no place at all, gives position 0.
// Out of line: only sample times that are no whole number of frames, or beyond 2^49 frames, or
// not numbers at all, come here.
__attribute__((noinline)) UInt32 ExactRingPosition(Float64 sampleTime, Float64 adjustment) {
  const Float64 bytes = sampleTime * kBytesPerFrameF + adjustment;
  if (bytes >= kInt64Low && bytes < kInt64High) {
    return static_cast<UInt32>(static_cast<UInt64>(static_cast<int64_t>(bytes)) &
                               kRingPositionMask);
  }
  if (!std::isfinite(bytes)) return 0;
  Float64 remainder = std::fmod(bytes, static_cast<Float64>(kRingBufferBytes));
  if (remainder < 0.0) remainder += static_cast<Float64>(kRingBufferBytes);
  return static_cast<UInt32>(remainder);
}

// The sample times that IO cycles carry are whole numbers of frames: for them one truncation
// gives both positions in integers, the same bytes as the Float64 rule. The test that the time is
// whole is a predicted branch, off the path to the first copy.
__attribute__((always_inline)) inline RingPlace PlaceAt(Float64 sampleTime, UInt32 clearLagBytes) {
  if (__builtin_expect(sampleTime > -kExactFrameLimit && sampleTime < kExactFrameLimit, 1)) {
    const int64_t frames = static_cast<int64_t>(sampleTime);
    if (__builtin_expect(static_cast<Float64>(frames) == sampleTime, 1)) {
      const UInt64 start = static_cast<UInt64>(frames) * kBytesPerFrame;
      return {static_cast<UInt32>(start & kRingPositionMask),
              static_cast<UInt32>((start - clearLagBytes) & kRingPositionMask)};
    }
  }
  return {ExactRingPosition(sampleTime, 0.0),
          ExactRingPosition(sampleTime, -static_cast<Float64>(clearLagBytes))};
}

// Bytes of an operation: computed in size_t, since frames * 8 overflows 32 bits from 2^29 frames.
std::size_t OperationBytes(UInt32 frames) {
  return static_cast<std::size_t>(frames) * kBytesPerFrame;
}

// Copies count bytes (at most the ring's size) from ring position start, wrapping once.
void CopyFromRing(const Byte* __restrict ring, UInt32 start, Byte* __restrict out,
                  std::size_t count) {
  const std::size_t toEnd = kRingBytes - start;
  if (toEnd > count) {
    std::memcpy(out, ring + start, count);
  } else {
    std::memcpy(out, ring + start, toEnd);
    std::memcpy(out + toEnd, ring, count - toEnd);
  }
}

// Sets count bytes (at most the ring's size) to zero from ring position start, wrapping once.
void ClearRing(Byte* ring, UInt32 start, std::size_t count) {
  const std::size_t toEnd = kRingBytes - start;
  if (toEnd > count) {
    std::memset(ring + start, 0, count);
  } else {
    std::memset(ring + start, 0, toEnd);
    std::memset(ring, 0, count - toEnd);
  }
}

// Each operation finds its place in the ring before it takes ioLock, since that depends on the
// cycle alone, and holds the lock from its first look at the ring to its end. Out of line, so that
// DoIOOperation passes on to it with a jump and each keeps only its own values across its calls.
//
// An operation longer than the ring uses only its first ring's worth of frames: there is no more
// loopback history than that to read, and no more room to mix into. The rest of a ReadInput's
// buffer is silence; a WriteMix's buffer is cleared in full.
__attribute__((noinline)) OSStatus ReadInput(Float64 sampleTime, Byte* mainBuffer,
                                             std::size_t bytes) {
  const std::size_t ringBytes = bytes < kRingBytes ? bytes : kRingBytes;
  // The cleared stretch ends where the read began, at most kReadClearLagBytes behind it. A buffer
  // shorter than that lag would otherwise clear part of what the last WriteMix put just ahead of
  // the previous read and that has not been read yet.
  const auto lag =
      static_cast<UInt32>(ringBytes < kReadClearLagBytes ? ringBytes : kReadClearLagBytes);
  const RingPlace place = PlaceAt(sampleTime, lag);

  ScopedLock lock(driverState.ioLock);
  Byte* ring = driverState.ringBuffer;
  if (ring == nullptr) return kAudioHardwareNoError;
  CopyFromRing(ring, place.start, mainBuffer, ringBytes);
  if (bytes > ringBytes) std::memset(mainBuffer + ringBytes, 0, bytes - ringBytes);
  // After the copy, so that a cleared stretch that overlaps the one read does not affect what was
  // read.
  ClearRing(ring, place.clear, ringBytes);
  return kAudioHardwareNoError;
}

// One loop, compiled once for each instruction set below. Two statements, and no contraction in
// the driver's build, so that no compiler fuses the product and the sum into one rounding.
__attribute__((always_inline)) inline void MixLoopBody(Float32* __restrict ring,
                                                       Float32* __restrict mix, std::size_t count,
                                                       Float32 outputGain, Float32 inputGain) {
  for (std::size_t i = 0; i < count; ++i) {
    const Float32 scaled = (mix[i] * outputGain) * inputGain;
    ring[i] = scaled + ring[i];
    mix[i] = 0.0f;
  }
}

bool RunsEverywhere() { return true; }

#if defined(__x86_64__)
// Eight samples a step instead of four; AVX2 alone, without FMA.
__attribute__((target("avx2"))) void MixAVX2(Float32* ring, Float32* mix, std::size_t count,
                                             Float32 outputGain, Float32 inputGain) {
  MixLoopBody(ring, mix, count, outputGain, inputGain);
}

// From the processor itself rather than a compiler runtime, which a bundle for the audio server
// may not link: AVX2 present, and the system saving the 256-bit registers (XCR0 bits 1 and 2).
bool RunsAVX2() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  unsigned int xcr0Low = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 0x6u) != 0x6u) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}
#endif

// The per-sample wrap (R = (P + 4s) mod 65536) done as at most two contiguous stretches. A sample
// time that is not a whole number of frames may give a position inside a sample; it is rounded
// down to the sample that holds it, so no sample reaches past the ring's end.
__attribute__((noinline)) OSStatus WriteMix(Float64 sampleTime, Byte* mainBuffer,
                                            std::size_t bytes) {
  const std::size_t start = (PlaceAt(sampleTime, 0).start & kSampleAlignMask) / sizeof(Float32);
  const std::size_t totalSamples = bytes / sizeof(Float32);
  const std::size_t samples = totalSamples < kRingSamples ? totalSamples : kRingSamples;
  const std::size_t toEnd = kRingSamples - start;
  const std::size_t first = samples < toEnd ? samples : toEnd;

  ScopedLock lock(driverState.ioLock);
  Byte* ring = driverState.ringBuffer;
  if (ring == nullptr) return kAudioHardwareNoError;
  const bool inputMuted = driverState.inputMuted.load(std::memory_order_relaxed) != 0;
  const bool outputMuted = driverState.outputMuted.load(std::memory_order_relaxed) != 0;
  if (inputMuted || outputMuted) {
    std::memset(mainBuffer, 0, bytes);
    return kAudioHardwareNoError;
  }
  const Float32 outputGain = driverState.outputVolumeGain.load(std::memory_order_relaxed);
  const Float32 inputGain = driverState.inputVolumeGain.load(std::memory_order_relaxed);

  Float32* ringSamples = reinterpret_cast<Float32*>(ring);
  Float32* mixSamples = reinterpret_cast<Float32*>(mainBuffer);
  const MixLoop mix = driverState.mixLoop;
  mix(ringSamples + start, mixSamples, first, outputGain, inputGain);
  if (samples > first) mix(ringSamples, mixSamples + first, samples - first, outputGain, inputGain);
  if (bytes > samples * sizeof(Float32)) {
    std::memset(mainBuffer + samples * sizeof(Float32), 0, bytes - samples * sizeof(Float32));
  }
  return kAudioHardwareNoError;
}

}  // namespace

RingPlace RingPlaceAt(Float64 sampleTime, UInt32 clearLagBytes) {
  return PlaceAt(sampleTime, clearLagBytes);
}

// Called through driverState.mixLoop, hence out of line like the others.
void MixBaselineLoop(Float32* ring, Float32* mix, std::size_t count, Float32 outputGain,
                     Float32 inputGain) {
  MixLoopBody(ring, mix, count, outputGain, inputGain);
}

const MixLoopChoice kMixLoops[] = {
#if defined(__x86_64__)
    {"avx2", RunsAVX2, MixAVX2},
#endif
    {"baseline", RunsEverywhere, MixBaselineLoop},
};
const std::size_t kMixLoopCount = sizeof kMixLoops / sizeof kMixLoops[0];

void ChooseMixLoop() {
  for (const MixLoopChoice& choice : kMixLoops) {
    if (choice.runsHere()) {
      driverState.mixLoop = choice.loop;
      return;
    }
  }
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                           UInt32 /*inClientID*/, UInt32 inOperationID, Boolean* outWillDo,
                           Boolean* outWillDoInPlace) {
  if (!IsDriverDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  const bool willDo = inOperationID == kAudioServerPlugInIOOperationReadInput ||
                      inOperationID == kAudioServerPlugInIOOperationWriteMix;
  if (outWillDo != nullptr) *outWillDo = willDo ? 1 : 0;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = 1;
  return kAudioHardwareNoError;
}

OSStatus BeginIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                          UInt32 /*inClientID*/, UInt32 /*inOperationID*/,
                          UInt32 /*inIOBufferFrameSize*/,
                          const AudioServerPlugInIOCycleInfo* /*inIOCycleInfo*/) {
  if (!IsDriverDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

OSStatus DoIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                       AudioObjectID inStreamObjectID, UInt32 /*inClientID*/, UInt32 inOperationID,
                       UInt32 inIOBufferFrameSize,
                       const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                       void* /*ioSecondaryBuffer*/) {
  if (!IsDriverDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  if (inStreamObjectID != kInputStreamObjectID && inStreamObjectID != kOutputStreamObjectID) {
    return kAudioHardwareBadObjectError;
  }
  // Without a cycle or a buffer there is nothing to place or move; the host never sends that.
  if (inIOCycleInfo == nullptr || ioMainBuffer == nullptr) return kAudioHardwareNoError;

  // Another operation leaves both buffers alone, with or without a ring: it needs no lock.
  const std::size_t bytes = OperationBytes(inIOBufferFrameSize);
  Byte* mainBuffer = static_cast<Byte*>(ioMainBuffer);
  if (inOperationID == kAudioServerPlugInIOOperationReadInput) {
    return ReadInput(inIOCycleInfo->mOutputTime.mSampleTime, mainBuffer, bytes);
  }
  if (inOperationID == kAudioServerPlugInIOOperationWriteMix) {
    return WriteMix(inIOCycleInfo->mCurrentTime.mSampleTime, mainBuffer, bytes);
  }
  return kAudioHardwareNoError;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                        UInt32 /*inClientID*/, UInt32 /*inOperationID*/,
                        UInt32 /*inIOBufferFrameSize*/,
                        const AudioServerPlugInIOCycleInfo* /*inIOCycleInfo*/) {
  if (!IsDriverDevice(inDriver, inDeviceObjectID)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}
