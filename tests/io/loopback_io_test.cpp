/*
 * Calls the IO operations through their entry points and compares the ring and the caller's
 * buffers with results worked out here. A typical test fills the ring with a pattern or relies on
 * its initial zeros, takes a snapshot, calls Read or Write, and checks what the snapshot predicts.
 * The step from sample time to ring position is also tested alone, over millions of values,
 * against a second calculation. Gains, mutes and the mix loop live in the global driverState and
 * are set before the call. A successful mix clears the buffer it was given, so a test that mixes
 * twice has to refill it.
 */
#include "loopback_io.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "device_clock.h"
#include "driver_entry.h"
#include "driver_state.h"
#include "io_fixture.h"

namespace {

constexpr std::size_t kRingBytes = kRingBufferBytes;
constexpr Byte kSentinel = 0xEE;
constexpr Float64 kNaN = std::numeric_limits<Float64>::quiet_NaN();
constexpr Float64 kInfinity = std::numeric_limits<Float64>::infinity();

// Every table row has a name; printing it keeps the test names readable.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
// googletest accepts only letters, digits and underscores in these names and wants them unique
// within a suite, so the name of each row must keep to that.
constexpr auto CaseName = [](const auto& info) { return std::string(info.param.name); };

// A main buffer of `bytes` followed by sentinel bytes that no operation may touch.
struct MainBuffer {
  // The 64 bytes after the main part stay at the sentinel value, so a write slightly too long
  // shows as a changed byte. With `bytes` 0 the storage is all sentinel, yet data() still points
  // at real memory.
  explicit MainBuffer(std::size_t bytes, Byte fill = 0x33)
      : bytes(bytes), storage(bytes + 64, kSentinel) {
    std::memset(storage.data(), fill, bytes);
  }
  Byte* data() { return storage.data(); }
  // A failed ASSERT leaves only this helper: one byte is reported and the calling test goes on.
  void ExpectTailUntouched() const {
    for (std::size_t i = bytes; i < storage.size(); ++i) {
      ASSERT_EQ(storage[i], kSentinel) << "byte " << i << " past the operation's " << bytes;
    }
  }
  void ExpectZeroed() const {
    for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(storage[i], 0) << "main buffer byte " << i;
    ExpectTailUntouched();
  }
  std::size_t bytes;
  std::vector<Byte> storage;
};

// Steps of a half are exact in Float32 for the default start and the counts used here (40000
// samples end at 20000.5), so such values can be compared for equality after a mix at unity gain.
std::vector<Float32> Samples(std::size_t count, Float32 first = 1.0f) {
  std::vector<Float32> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = first + static_cast<Float32>(i) * 0.5f;
  return samples;
}

// What ReadInput must leave: the main buffer is the ring read from readAt, wrapping, for the first
// ring's worth of bytes and silence after that; the ring is the old one with as many bytes cleared
// from clearAt, wrapping.
void ExpectReadInput(const std::vector<Byte>& before, const Byte* ring, const Byte* main,
                     std::size_t bytes, UInt32 readAt, UInt32 clearAt) {
  // The main buffer is compared with the old ring, which also proves that the copy comes before
  // the clearing. The two stretches overlap once more than 3072 bytes are read: 512 frames at time
  // 0 read bytes 0 to 4095 and clear from 62464 round to 1023, so clearing first would lose the
  // first 1024 bytes.
  for (std::size_t k = 0; k < bytes; ++k) {
    const Byte expected = k < kRingBytes ? before[(readAt + k) % kRingBytes] : 0;
    ASSERT_EQ(main[k], expected) << "main buffer byte " << k;
  }
  std::vector<Byte> after = before;
  // Stops after one lap, since a longer read has by then cleared every ring byte.
  for (std::size_t k = 0; k < bytes && k < kRingBytes; ++k) after[(clearAt + k) % kRingBytes] = 0;
  for (std::size_t i = 0; i < kRingBytes; ++i) ASSERT_EQ(ring[i], after[i]) << "ring byte " << i;
}

// Positions are bytes in a ring of 65536 bytes, at 8 bytes a frame. Sample time 8750 is byte
// 70000, which wraps to 4464 for the copy; the clearing starts 3072 bytes earlier, at 1392.
struct ReadCase {
  const char* name;
  Float64 sampleTime;
  UInt32 frames;
  UInt32 readAt;   // ring position of the copy
  UInt32 clearAt;  // ring position of the clearing: 3072 bytes behind, or the bytes read if fewer
};

class ReadInputTest : public LoopbackTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadInputTest, CopiesFromTheSampleTimeAndClearsBehindIt) {
  const ReadCase& c = GetParam();
  FillRingWithPattern();
  // Gains and mutes act on WriteMix only.
  driverState.outputVolumeGain.store(0.0f);
  driverState.inputMuted.store(1);
  // The snapshot has to be taken before the read, because ReadInput changes the ring as well as
  // the main buffer.
  const std::vector<Byte> before = RingCopy();
  MainBuffer main(std::size_t{c.frames} * kBytesPerFrame);
  ASSERT_EQ(Read(c.frames, c.sampleTime, main.data()), kAudioHardwareNoError);
  ExpectReadInput(before, ring(), main.data(), main.bytes, c.readAt, c.clearAt);
  main.ExpectTailUntouched();
}

constexpr Float64 kTwo60 = 1152921504606846976.0;
// Negative times count back from the ring's end: -100 frames is byte -800, so the copy starts at
// 64736. NaN and the infinities have no position and fall to 0 for both the copy and the clearing.
// 1e300 also gives 0, but by the rule: a Float64 that large is a multiple of 65536.
INSTANTIATE_TEST_SUITE_P(
    Positions, ReadInputTest,
    testing::Values(
        ReadCase{"AtZero", 0.0, 512, 0, 62464}, ReadCase{"BeforeZero", -100.0, 512, 64736, 61664},
        ReadCase{"WrappingCopyWithOneClear", 8000.0, 512, 64000, 60928},
        ReadCase{"EndingAtTheRingsEnd", 7680.0, 512, 61440, 58368},
        ReadCase{"PastOneLap", 8750.0, 512, 4464, 1392},
        ReadCase{"WholeRing", 100.0, 8192, 800, 63264},
        ReadCase{"InsideAFrame", 8191.875, 3, 65535, 65511}, ReadCase{"NotANumber", kNaN, 4, 0, 0},
        ReadCase{"PlusInfinity", kInfinity, 4, 0, 0},
        ReadCase{"MinusInfinity", -kInfinity, 4, 0, 0}, ReadCase{"Huge", 1e300, 4, 0, 0},
        // Around the limits of int64 (2^63 bytes is 2^60 frames): inside, the low 16 bits of the
        // truncated byte count; outside, the same rule on the exact whole number the Float64 holds.
        // There the Float64s lie 1024 or 2048 bytes apart, so a lag of 32 bytes rounds away.
        ReadCase{"LargestInsideInt64", kTwo60 - 128.0, 4, 64512, 64512},
        ReadCase{"JustPastInt64", kTwo60 + 256.0, 4, 2048, 2048},
        ReadCase{"LowestInt64", -kTwo60, 4, 0, 0},
        ReadCase{"JustBelowInt64", -(kTwo60 + 256.0), 4, 63488, 63488},
        ReadCase{"LargestInsideInt64WholeLag", kTwo60 - 128.0, 384, 64512, 61440},
        // Below 384 frames the stretch cleared is the one read just before this one.
        ReadCase{"OneFrame", 10.0, 1, 80, 72}, ReadCase{"OneFrameAtZero", 0.0, 1, 0, 65528},
        ReadCase{"JustUnderTheLag", 400.0, 383, 3200, 136},
        ReadCase{"AtTheLag", 400.0, 384, 3200, 128}),
    CaseName);

// The byte position as the rule states it, worked out apart from the driver's own code: t * 8 +
// adjustment in Float64, truncated toward zero; beyond int64, the exact whole number that the
// Float64 holds; then its non-negative remainder modulo 65536. No place for a NaN or an infinity.
UInt32 ReferencePosition(Float64 sampleTime, Float64 adjustment) {
  // Truncation goes toward zero, not down: a byte count of -0.125 becomes 0, and with an
  // adjustment of -8 it is -8.125, which becomes -8 and so ring byte 65528.
  const Float64 bytes = std::trunc(sampleTime * 8.0 + adjustment);
  // Catches the finite sample times whose product with 8 overflows to infinity, besides NaN and
  // the infinities themselves. Zero is settled here as well, so the code below sees only non-zero
  // whole numbers.
  if (!std::isfinite(bytes) || bytes == 0.0) return 0;
  // bytes = mantissa * 2^exponent exactly, with a mantissa of at most 53 bits; a whole number has
  // an exponent of -52 at the least.
  int exponent = 0;
  // frexp gives a fraction from 0.5 up to 1 in magnitude, and scaling it by 2^53 makes it a whole
  // number without rounding. For 80 bytes the fraction is 0.625 and the exponent 7, which becomes
  // -46 below; 0.625 * 2^53 divided by 2^46 is 80 again.
  const auto mantissa = static_cast<int64_t>(std::ldexp(std::frexp(bytes, &exponent), 53));
  exponent -= 53;
  // The division leaves no remainder, because the value is whole. A negative result wraps when
  // cast to UInt64, which is what the modulus needs: -800 ends in the low bits 64736. For
  // exponents 1 to 15 the shift may push high bits out, but the low 16 stay right: 2^63 + 2048 is
  // (2^52 + 1) shifted by 11, giving 2048. From 16 up the value is a multiple of 65536.
  const UInt64 whole = exponent <= 0   ? static_cast<UInt64>(mantissa / (int64_t{1} << -exponent))
                       : exponent < 16 ? static_cast<UInt64>(mantissa) << exponent
                                       : 0;
  return static_cast<UInt32>(whole & 0xFFFF);
}

// The clearing lags ReadInput uses: none (0 frames), one frame's, and the full lag.
constexpr UInt32 kLags[] = {0, kBytesPerFrame, kReadClearLagBytes};

// Compares the driver's positions with the rule's for each sample time it is given, and reports
// the first few that differ.
class PositionCheck {
 public:
  // Runs each sample time with all three lags. The start is compared each time too, so a lag that
  // leaked into the copy position would show.
  void operator()(Float64 sampleTime) {
    for (UInt32 lag : kLags) {
      const RingPlace place = RingPlaceAt(sampleTime, lag);
      const UInt32 start = ReferencePosition(sampleTime, 0.0);
      const UInt32 clear = ReferencePosition(sampleTime, -static_cast<Float64>(lag));
      ++checked_;
      if (place.start == start && place.clear == clear) continue;
      // Every difference is counted but only the first five are printed, so a broken rule does not
      // flood the log with millions of lines.
      if (++differing_ <= 5) {
        // The bit pattern is printed because neighbouring Float64s and different NaNs look the
        // same in decimal.
        UInt64 bits;
        std::memcpy(&bits, &sampleTime, sizeof bits);
        ADD_FAILURE() << "sample time " << sampleTime << " (bits 0x" << std::hex << bits << std::dec
                      << "), lag " << lag << ": driver " << place.start << "/" << place.clear
                      << ", rule " << start << "/" << clear;
      }
    }
  }
  // The verdict falls when the object leaves the test's scope, so a test only has to feed it
  // values. The count includes each lag, three for one sample time.
  ~PositionCheck() { EXPECT_EQ(differing_, 0u) << "of " << checked_ << " positions"; }

 private:
  UInt64 checked_ = 0;
  UInt64 differing_ = 0;
};

Float64 FromBits(UInt64 bits) {
  Float64 value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

UInt64 BitsOf(Float64 value) {
  UInt64 bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Every multiple of 1/64 frame over four laps of the ring each side of 0: each whole number of
// frames and seven fractions of a byte between neighbours, both signs.
TEST(RingPosition, EveryFractionOfAFrameOverEightLapsIsTheRulesPosition) {
  PositionCheck check;
  // 2^21 / 64 is 32768 frames, four laps of 8192. Dividing by 64 is exact, and k / 64 frames is k
  // / 8 bytes, so the whole range is covered in steps of an eighth of a byte.
  for (int64_t k = -(int64_t{1} << 21); k <= (int64_t{1} << 21); ++k) {
    check(static_cast<Float64>(k) / 64.0);
  }
}

// Every Float64 next to the values where something changes: the end of integer positions (2^49
// frames), where byte counts stop being exact (2^50 and 2^53 frames), the ends of int64 (2^60
// frames), the largest finite value, the product's overflow, the smallest values and the zeros.
// Walking the bit patterns crosses from each zero to NaNs of the other sign, and from the largest
// finite values through the infinities into NaNs.
TEST(RingPosition, EveryFloat64NearTheLimitsIsTheRulesPosition) {
  constexpr Float64 kMax = std::numeric_limits<Float64>::max();
  // clang-format off
  const Float64 centres[] = {
      0.0,
      std::numeric_limits<Float64>::denorm_min(),
      std::numeric_limits<Float64>::min(),
      1.0,
      8192.0,
      562949953421312.0,    // 2^49
      1125899906842624.0,   // 2^50
      9007199254740992.0,   // 2^53
      1152921504606846976.0,  // 2^60
      2305843009213693952.0,  // 2^61
      kMax / 8.0,
      kMax,
  };
  // clang-format on
  constexpr UInt64 kReach = 8192;
  PositionCheck check;
  for (Float64 centre : centres) {
    for (Float64 value : {centre, -centre}) {
      const UInt64 bits = BitsOf(value);
      // Adding to the bits of a finite Float64 steps to its neighbours, so each centre gets 8192
      // of them on both sides. Around the zeros the unsigned subtraction wraps on purpose: 0 minus
      // 8192 is a pattern with the sign bit and every exponent bit set.
      for (UInt64 step = 0; step <= 2 * kReach; ++step) check(FromBits(bits - kReach + step));
    }
  }
  // The infinities lie one step past the largest finite values and are met above already; the
  // usual quiet NaN is out of the walk's reach.
  check(std::numeric_limits<Float64>::quiet_NaN());
  check(std::numeric_limits<Float64>::infinity());
  check(-std::numeric_limits<Float64>::infinity());
}

// Random sample times of every kind: any bit pattern (every exponent, NaNs among them), whole
// numbers of every size to 2^62, whole numbers a few units in the last place off, and fractions
// with a few bits after the point.
TEST(RingPosition, RandomSampleTimesAreTheRulesPosition) {
  // The fixed seed makes a failing sample time come up again on the next run.
  std::mt19937_64 random(20261221);
  PositionCheck check;
  for (int i = 0; i < 250000; ++i) {
    check(FromBits(random()));
    // The signed value is shifted right by 1 to 63 places, which spreads the magnitudes from 2^62
    // down to 0 or -1 instead of leaving nearly all of them huge.
    const auto whole = static_cast<Float64>(static_cast<int64_t>(random()) >> (random() % 63 + 1));
    check(whole);
    // Moves the bit pattern by -3 to +3 steps. Where whole is 0 and the offset negative, the
    // subtraction wraps and yields a NaN, which the rule handles too.
    check(FromBits(BitsOf(whole) + random() % 7 - 3));
    // Up to 11 bits after the point: three of them select the byte within a frame, the others must
    // be truncated away.
    check(static_cast<Float64>(static_cast<int32_t>(random())) /
          static_cast<Float64>(1 << (random() % 12)));
  }
}

class ReadInputBeyondTheRing : public LoopbackTest, public testing::WithParamInterface<UInt32> {};

// A guarded buffer stands in for MainBuffer, so a copy or clear that runs past the end faults
// instead of only leaving a mark. With 8193 frames the main buffer is 65544 bytes: one ring's
// worth of data and 8 bytes of silence.
TEST_P(ReadInputBeyondTheRing, ReadsOneRingAndFillsTheRestWithSilence) {
  const UInt32 frames = GetParam();
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  GuardedBuffer main(std::size_t{frames} * kBytesPerFrame);
  ASSERT_NE(main.data(), nullptr);
  std::memset(main.data(), 0x33, main.size());
  ASSERT_EQ(Read(frames, 1000.0, main.data()), kAudioHardwareNoError);
  // 1000 frames is byte 8000; the clearing starts at 4928 and covers the whole ring.
  ExpectReadInput(before, ring(), main.data(), main.size(), 8000, 4928);
}

INSTANTIATE_TEST_SUITE_P(FrameCounts, ReadInputBeyondTheRing, testing::Values(8193u, 20000u));

// Frame 8191 is byte 65528, the ring's last frame, so the second frame has to land at byte 0. The
// exact values need both gains at 1 and a ring that starts as zeros, which fresh anonymous memory
// is.
TEST_F(LoopbackTest, WriteMixWrapsEachSampleAtTheRingsEnd) {
  std::vector<Float32> mix = {1.0f, 2.0f, 3.0f, 4.0f};
  ASSERT_EQ(Write(2, 8191.0, mix.data()), kAudioHardwareNoError);
  EXPECT_EQ(FloatAt(ring(), 65528), 1.0f);
  EXPECT_EQ(FloatAt(ring(), 65532), 2.0f);
  EXPECT_EQ(FloatAt(ring(), 0), 3.0f);
  EXPECT_EQ(FloatAt(ring(), 4), 4.0f);
  // Counting over all 16384 ring samples shows that nothing besides the four was written.
  std::size_t nonZero = 0;
  for (std::size_t i = 0; i < kRingBytes; i += 4) nonZero += FloatAt(ring(), i) != 0.0f;
  EXPECT_EQ(nonZero, 4u);
  for (Float32 sample : mix) EXPECT_EQ(sample, 0.0f);
}

TEST_F(LoopbackTest, WriteMixTwiceAtOneTimeAddsUp) {
  MainBuffer main(512 * kBytesPerFrame);
  const std::vector<Float32> first = Samples(1024, 1.0f);
  const std::vector<Float32> second = Samples(1024, -0.25f);
  for (const std::vector<Float32>* samples : {&first, &second}) {
    // Refilled in each pass, since the mix before it has zeroed the buffer.
    std::memcpy(main.data(), samples->data(), main.bytes);
    ASSERT_EQ(Write(512, 300.0, main.data()), kAudioHardwareNoError);
    main.ExpectZeroed();
  }
  // 300 frames is byte 2400, and the 4096 bytes end before the ring's end, so the offset needs no
  // wrapping. The sums are 0.75 + s and exact.
  for (std::size_t s = 0; s < 1024; ++s) {
    ASSERT_EQ(FloatAt(ring(), 2400 + 4 * s), first[s] + second[s]) << "sample " << s;
  }
}

// Two mixes onto the same ring places, across the ring's end and with stretches that are no whole
// number of vector steps, must equal two separately rounded products and a rounded sum for each
// sample, whichever loop the CPU runs: a fused multiply-add would differ in about a third of them.
TEST_F(LoopbackTest, EveryMixLoopRoundsEachProductAndTheSum) {
  // Neither gain is a power of two, so both products really round. From frame 7937 the mix splits
  // into 510 samples before the ring's end and 514 after it; neither is a multiple of 4, so a loop
  // in steps of 4, 8 or 16 samples has a remainder to handle in both parts.
  constexpr Float32 kOutputGain = 0.7f;
  constexpr Float32 kInputGain = 0.3f;
  constexpr UInt32 kFrames = 512;
  constexpr Float64 kTime = 7937.0;  // 255 frames before the ring's end
  driverState.outputVolumeGain.store(kOutputGain);
  driverState.inputVolumeGain.store(kInputGain);
  std::vector<std::vector<Float32>> mixes(2, std::vector<Float32>(2 * kFrames));
  UInt32 state = 12345;
  for (std::vector<Float32>& mix : mixes) {
    for (Float32& sample : mix) {
      state = state * 1664525u + 1013904223u;
      // Keeps 24 random bits, which a Float32 holds exactly, and maps them to the range from -1 up
      // to but not including 1. The fixed start value gives the same mixes on each run.
      sample = static_cast<Float32>(state >> 8) / 8388608.0f - 1.0f;
    }
  }
  std::vector<Float32> expected(2 * kFrames, 0.0f);
  for (const std::vector<Float32>& mix : mixes) {
    for (std::size_t s = 0; s < expected.size(); ++s) {
      // Storing into a volatile Float32 forces the rounding after each product and keeps the
      // compiler from fusing the last product with the sum. Without it the reference could contain
      // the very error the test looks for.
      volatile Float32 scaled = mix[s] * kOutputGain;
      scaled = scaled * kInputGain;
      expected[s] = scaled + expected[s];
    }
  }

  // driverState outlives this test, so the loop in use is saved here and put back at the end for
  // the tests that follow.
  const MixLoop chosen = driverState.mixLoop;
  std::size_t tested = 0;
  for (std::size_t i = 0; i < kMixLoopCount; ++i) {
    const MixLoopChoice& choice = kMixLoops[i];
    SCOPED_TRACE(choice.name);
    // Calling a loop whose instructions the CPU lacks would end the process, so it is reported and
    // skipped.
    if (!choice.runsHere()) {
      std::printf("mix loop %s: this CPU does not run it\n", choice.name);
      continue;
    }
    // Mixing adds to the ring, so the results of the previous loop have to go before the next one
    // runs.
    std::memset(ring(), 0, kRingBytes);
    driverState.mixLoop = choice.loop;
    for (const std::vector<Float32>& mix : mixes) {
      // Write clears its buffer; the copy keeps the mix intact for the remaining loops.
      std::vector<Float32> buffer = mix;
      ASSERT_EQ(Write(kFrames, kTime, buffer.data()), kAudioHardwareNoError);
    }
    std::size_t differing = 0;
    for (std::size_t s = 0; s < expected.size(); ++s) {
      // Byte 63496 plus 4 for each sample: sample 510 reaches 65536 and wraps to 0.
      const std::size_t offset =
          (static_cast<std::size_t>(kTime) * kBytesPerFrame + 4 * s) % kRingBytes;
      const Float32 got = FloatAt(ring(), offset);
      // Compares bits, which also tells -0 from 0.
      differing += std::memcmp(&got, &expected[s], sizeof got) != 0;
    }
    EXPECT_EQ(differing, 0u) << "of " << expected.size() << " samples";
    ++tested;
  }
  driverState.mixLoop = chosen;
  // Had every loop been skipped, the test would otherwise pass without having checked anything.
  EXPECT_GE(tested, 1u);
}

TEST(MixLoop, InitializeChoosesTheWidestThatRunsHere) {
  // Starts from the last entry, so on a CPU that runs a wider loop the test passes only if
  // Initialize really makes a choice.
  driverState.mixLoop = kMixLoops[kMixLoopCount - 1].loop;
  ASSERT_EQ((*driverRef)->Initialize(driverRef, nullptr), kAudioHardwareNoError);
  // The table is ordered from widest to narrowest, so the first entry that runs here is the one to
  // expect.
  std::size_t widest = 0;
  while (!kMixLoops[widest].runsHere()) ++widest;
  EXPECT_EQ(driverState.mixLoop, kMixLoops[widest].loop) << "expected " << kMixLoops[widest].name;
  EXPECT_TRUE(kMixLoops[kMixLoopCount - 1].runsHere()) << "the last loop must run everywhere";
}

struct GainCase {
  const char* name;
  Float32 outputGain;
  Float32 inputGain;
};

class WriteMixGains : public LoopbackTest, public testing::WithParamInterface<GainCase> {};

// The mix goes onto a ring full of pattern bytes, so the sum has a second term that must survive.
// 1000 frames is byte 8000, and 64 frames are 128 samples.
TEST_P(WriteMixGains, ScalesByTheOutputGainThenTheInputGainInSinglePrecision) {
  const GainCase& c = GetParam();
  driverState.outputVolumeGain.store(c.outputGain);
  driverState.inputVolumeGain.store(c.inputGain);
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  const std::vector<Float32> samples = Samples(128, 0.1f);
  std::vector<Float32> mix = samples;
  ASSERT_EQ(Write(64, 1000.0, mix.data()), kAudioHardwareNoError);
  for (std::size_t s = 0; s < samples.size(); ++s) {
    // The order of the gains matters because each product is rounded: output gain first, then
    // input gain. The volatile variable forces both roundings, as in the mix loop test.
    volatile Float32 scaled = samples[s] * c.outputGain;
    scaled = scaled * c.inputGain;
    const Float32 expected = scaled + FloatAt(before.data(), 8000 + 4 * s);
    ASSERT_EQ(FloatAt(ring(), 8000 + 4 * s), expected) << "sample " << s;
  }
  EXPECT_EQ(std::memcmp(ring(), before.data(), 8000), 0);
  EXPECT_EQ(std::memcmp(ring() + 9024, before.data() + 9024, kRingBytes - 9024), 0);
}

// With an input gain of 0 the scaled sample is 0, so the ring samples must come out as they were.
INSTANTIATE_TEST_SUITE_P(Gains, WriteMixGains,
                         testing::Values(GainCase{"Unity", 1.0f, 1.0f},
                                         GainCase{"HalfAndQuarter", 0.5f, 0.25f},
                                         GainCase{"Uneven", 0.1f, 0.3f},
                                         GainCase{"Silence", 0.00063095725f, 0.0f}),
                         CaseName);

// Powers of two scale without rounding, so the results can be written as plain numbers: 8 * 0.5 *
// 0.25 is 1.
TEST_F(LoopbackTest, WriteMixWithGainsHalfAndQuarterAddsAnEighth) {
  driverState.outputVolumeGain.store(0.5f);
  driverState.inputVolumeGain.store(0.25f);
  std::vector<Float32> mix = {8.0f, -16.0f, 0.5f, 1.0f};
  ASSERT_EQ(Write(2, 0.0, mix.data()), kAudioHardwareNoError);
  EXPECT_EQ(FloatAt(ring(), 0), 1.0f);
  EXPECT_EQ(FloatAt(ring(), 4), -2.0f);
  EXPECT_EQ(FloatAt(ring(), 8), 0.0625f);
  EXPECT_EQ(FloatAt(ring(), 12), 0.125f);
}

struct MuteCase {
  const char* name;
  Boolean inputMuted;
  Boolean outputMuted;
};

class WriteMixMuted : public LoopbackTest, public testing::WithParamInterface<MuteCase> {};

// Muting drops the audio but not the duty to clear: the ring stays as it was, byte for byte, while
// the main buffer must still be zeroed.
TEST_P(WriteMixMuted, LeavesTheRingAndClearsTheMainBuffer) {
  driverState.inputMuted.store(GetParam().inputMuted);
  driverState.outputMuted.store(GetParam().outputMuted);
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  // Four bytes of 0x3F form a Float32 of about 0.747, an audible sample that would change the ring
  // if it were mixed. The stretch starts at byte 64000 and so crosses the ring's end.
  MainBuffer main(512 * kBytesPerFrame, 0x3F);
  ASSERT_EQ(Write(512, 8000.0, main.data()), kAudioHardwareNoError);
  EXPECT_EQ(RingCopy(), before);
  main.ExpectZeroed();
}

// The 0x80 row shows that any non-zero flag mutes, so the flag must not be compared with 1.
INSTANTIATE_TEST_SUITE_P(Mutes, WriteMixMuted,
                         testing::Values(MuteCase{"InputOnly", 1, 0}, MuteCase{"OutputOnly", 0, 1},
                                         MuteCase{"Both", 1, 1},
                                         MuteCase{"AnyNonZeroByte", 0x80, 0}),
                         CaseName);

// A sample time that is not a whole number of frames is rounded down to the sample that holds its
// byte position, so the last sample of the ring stays the last one written to.
struct FractionCase {
  const char* name;
  Float64 sampleTime;
  UInt32 firstSampleAt;
};

class WriteMixFractionalTime : public LoopbackTest,
                               public testing::WithParamInterface<FractionCase> {};

// The whole ring is compared, so a sample written across the ring's end or to a misaligned place
// would show. For a first sample at 65532, the value 5 goes to the last ring sample and 6, 7 and 8
// to the first three.
TEST_P(WriteMixFractionalTime, StaysInsideTheRing) {
  const FractionCase& c = GetParam();
  std::vector<Float32> mix = {5.0f, 6.0f, 7.0f, 8.0f};
  ASSERT_EQ(Write(2, c.sampleTime, mix.data()), kAudioHardwareNoError);
  std::vector<Float32> expected(kRingBytes / 4, 0.0f);
  for (std::size_t s = 0; s < 4; ++s)
    expected[(c.firstSampleAt / 4 + s) % expected.size()] = 5.0f + static_cast<Float32>(s);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(FloatAt(ring(), 4 * i), expected[i]) << "ring sample " << i;
  }
}

// Time 8191.625 is byte 65533, which rounds down to the sample at 65532. Time -0.125 is byte -1,
// hence 65535, and belongs to that same last sample.
INSTANTIATE_TEST_SUITE_P(Times, WriteMixFractionalTime,
                         testing::Values(FractionCase{"HalfFrame", 8191.5, 65532},
                                         FractionCase{"OneByteIn", 8191.625, 65532},
                                         FractionCase{"LastByte", 8191.875, 65532},
                                         FractionCase{"JustAfterZero", 0.375, 0},
                                         FractionCase{"JustBeforeZero", -0.125, 65532},
                                         FractionCase{"NotANumber", kNaN, 0},
                                         FractionCase{"MinusInfinity", -kInfinity, 0},
                                         FractionCase{"JustPastInt64", kTwo60 + 256.0, 2048}),
                         CaseName);

class WriteMixBeyondTheRing : public LoopbackTest, public testing::WithParamInterface<UInt32> {};

// All samples are at least 1, so mixing past one lap would show as a sum: with 8193 frames,
// samples 16384 and 16385 would land on ring samples 2000 and 2001 again.
TEST_P(WriteMixBeyondTheRing, MixesOneRingAndClearsTheWholeMainBuffer) {
  const UInt32 frames = GetParam();
  GuardedBuffer main(std::size_t{frames} * kBytesPerFrame);
  ASSERT_NE(main.data(), nullptr);
  const std::vector<Float32> samples = Samples(std::size_t{frames} * 2);
  std::memcpy(main.data(), samples.data(), main.size());
  ASSERT_EQ(Write(frames, 1000.0, main.data()), kAudioHardwareNoError);
  // Sample s of the first ring's worth lands on ring sample (2000 + s) mod 16384, the rest nowhere.
  for (std::size_t s = 0; s < kRingBytes / 4; ++s) {
    ASSERT_EQ(FloatAt(ring(), ((2000 + s) % 16384) * 4), samples[s]) << "sample " << s;
  }
  for (std::size_t i = 0; i < main.size(); ++i) ASSERT_EQ(main.data()[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(FrameCounts, WriteMixBeyondTheRing, testing::Values(8193u, 20000u));

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, Clang through __has_feature. That test sits in an
// #if of its own, because a preprocessor without __has_feature could not parse it in the same
// condition.
#define ZENTAVO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZENTAVO_UNDER_TSAN 1
#endif
#endif

void Mark(Byte* bytes, std::size_t length) { std::memset(bytes, 0x5A, length); }

void ExpectZero(const Byte* bytes, std::size_t length, const char* where) {
  for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(bytes[i], 0) << where << " byte " << i;
}

// From 2^29 frames the byte count no longer fits 32 bits: counted in 32 bits, 2^29 + 16 frames
// would be 128 bytes, and nearly all of the 4 GiB buffer would be left as it was.
TEST_F(LoopbackTest, ByteCountsBeyond32BitsStayInTheRingAndCoverTheWholeBuffer) {
#if defined(ZENTAVO_UNDER_TSAN)
  GTEST_SKIP() << "ThreadSanitizer shadows every byte of the 4 GiB that the driver clears";
#endif
  constexpr UInt32 kFrames = (UInt32{1} << 29) + 16;
  HugeBuffer main(std::size_t{kFrames} * kBytesPerFrame);
  // Checks the chunk and not data(), since only the chunk's pointer proves that the whole buffer
  // is mapped.
  ASSERT_NE(main.aliasChunk(), nullptr);
  // Marking the chunk once marks the whole middle, as every part of the middle shows the same
  // memory. `from` spares the start of the head when it holds samples for the mix.
  auto markAll = [&](std::size_t from) {
    Mark(main.head() + from, main.headBytes() - from);
    Mark(main.aliasChunk(), HugeBuffer::kAliasBytes);
    Mark(main.tail(), main.tailBytes());
  };
  // A zero in the chunk means that the byte was cleared through at least one of its mappings; the
  // head and the tail are memory of their own and show exactly which of their bytes were reached.
  // `from` skips the ring data that a read has put at the start.
  auto expectAllZero = [&](std::size_t from) {
    ExpectZero(main.head() + from, main.headBytes() - from, "head");
    ExpectZero(main.aliasChunk(), HugeBuffer::kAliasBytes, "middle");
    ExpectZero(main.tail(), main.tailBytes(), "tail");
  };

  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  markAll(0);
  ASSERT_EQ(Read(kFrames, 0.0, main.data()), kAudioHardwareNoError);
  EXPECT_EQ(std::memcmp(main.data(), before.data(), kRingBytes), 0);
  expectAllZero(kRingBytes);
  // A read of at least one lap clears the whole ring, and this also gives the mix below zeros to
  // add to.
  EXPECT_EQ(RingCopy(), std::vector<Byte>(kRingBytes, 0));

  const std::vector<Float32> samples = Samples(kRingBytes / 4);
  std::memcpy(main.data(), samples.data(), kRingBytes);
  // Runs after the samples are copied in and starts behind them, so they stay intact for the mix.
  markAll(kRingBytes);
  ASSERT_EQ(Write(kFrames, 0.0, main.data()), kAudioHardwareNoError);
  for (std::size_t s = 0; s < samples.size(); ++s) {
    ASSERT_EQ(FloatAt(ring(), 4 * s), samples[s]) << "sample " << s;
  }
  expectAllZero(0);
}

// The buffer pointer is valid here, so it is the frame count of 0 alone that has to stop the copy,
// the mix and the clearing. All 64 bytes behind the pointer are sentinels.
TEST_F(LoopbackTest, ZeroFramesTouchNothing) {
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  MainBuffer main(0);
  EXPECT_EQ(Read(0, 100.0, main.data()), kAudioHardwareNoError);
  EXPECT_EQ(Write(0, 100.0, main.data()), kAudioHardwareNoError);
  EXPECT_EQ(RingCopy(), before);
  main.ExpectTailUntouched();
}

// The ring gives back what was mixed into it, scaled by both gains, a few cycles later, and the
// clearing behind each read keeps older laps of the ring from leaking in.
TEST_F(LoopbackTest, WhatIsMixedComesBackScaledInALaterCycle) {
  constexpr UInt32 kFrames = 512;
  constexpr int kLatencyCycles = 2;
  constexpr Float32 kOutputGain = 0.8f;
  constexpr Float32 kInputGain = 0.6f;
  driverState.outputVolumeGain.store(kOutputGain);
  driverState.inputVolumeGain.store(kInputGain);
  // Each cycle's block starts one higher than the one before, so a block from the wrong cycle or
  // an older lap does not match.
  auto blockOf = [](int cycle) { return Samples(kFrames * 2, static_cast<Float32>(cycle) - 7.5f); };
  std::vector<Float32> input(kFrames * 2);
  // A lap is 16 blocks of 512 frames, so 40 cycles go round the ring two and a half times and
  // write over places that must have been cleared since the last lap.
  for (int cycle = 0; cycle < 40; ++cycle) {
    // int{kFrames} keeps the product signed. With the UInt32 itself, -2 * 512 in the first cycle
    // would wrap to a huge positive number instead of the sample time -1024.
    const Float64 readTime = static_cast<Float64>((cycle - kLatencyCycles) * int{kFrames});
    ASSERT_EQ(Read(kFrames, readTime, input.data()), kAudioHardwareNoError);
    if (cycle >= kLatencyCycles) {
      const std::vector<Float32> played = blockOf(cycle - kLatencyCycles);
      for (std::size_t s = 0; s < played.size(); ++s) {
        // Nothing else is in the ring at that place, so the sample read is the twice-rounded
        // product itself, added to 0.
        volatile Float32 expected = played[s] * kOutputGain;
        expected = expected * kInputGain;
        ASSERT_EQ(input[s], expected) << "cycle " << cycle << " sample " << s;
      }
    } else {
      for (Float32 sample : input) ASSERT_EQ(sample, 0.0f) << "cycle " << cycle;
    }
    std::vector<Float32> mix = blockOf(cycle);
    ASSERT_EQ(Write(kFrames, static_cast<Float64>(cycle * int{kFrames}), mix.data()),
              kAudioHardwareNoError);
  }
}

struct StreamCase {
  const char* name;
  AudioObjectID stream;
  OSStatus status;
};

class DoIOOperationStreams : public LoopbackTest, public testing::WithParamInterface<StreamCase> {};

// The stream only has to be one of the two; its direction does not matter to the operation. A
// refused call must leave the main buffer and the ring alone.
TEST_P(DoIOOperationStreams, EitherStreamServesEitherOperation) {
  const StreamCase& c = GetParam();
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  const bool performed = c.status == kAudioHardwareNoError;

  MainBuffer read(16 * kBytesPerFrame);
  EXPECT_EQ(Read(16, 0.0, read.data(), c.stream), c.status);
  // The pattern starts with 1, which differs from the fill 0x33, so the first byte tells whether
  // the copy took place.
  EXPECT_EQ(read.storage[0], performed ? before[0] : 0x33);

  // Sample time 4000 is ring byte 32000; a stretch of zeros there shows exactly what was mixed.
  const std::vector<Float32> samples = Samples(32);
  MainBuffer mix(16 * kBytesPerFrame);
  std::memcpy(mix.data(), samples.data(), mix.bytes);
  if (performed) std::memset(ring() + 32000, 0, mix.bytes);
  // Taken after the read and the zeroing, both of which may have changed the ring since the first
  // snapshot.
  const std::vector<Byte> beforeMix = RingCopy();
  EXPECT_EQ(Write(16, 4000.0, mix.data(), c.stream), c.status);
  if (performed) {
    mix.ExpectZeroed();
    const Float32 outputGain = driverState.outputVolumeGain.load();
    const Float32 inputGain = driverState.inputVolumeGain.load();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      Float32 mixed;
      std::memcpy(&mixed, ring() + 32000 + i * sizeof(Float32), sizeof mixed);
      // The ring held 0 here, so the sum adds no rounding of its own and the scaled sample can be
      // compared directly.
      EXPECT_EQ(mixed, (samples[i] * outputGain) * inputGain) << "sample " << i;
    }
  } else {
    EXPECT_EQ(std::memcmp(mix.data(), samples.data(), mix.bytes), 0);
    EXPECT_EQ(RingCopy(), beforeMix);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DoIOOperationStreams,
    testing::Values(StreamCase{"Input", kInputStreamObjectID, kAudioHardwareNoError},
                    StreamCase{"Output", kOutputStreamObjectID, kAudioHardwareNoError},
                    StreamCase{"Device", kDeviceObjectID, kAudioHardwareBadObjectError},
                    StreamCase{"Control", kInputVolumeControlID, kAudioHardwareBadObjectError},
                    StreamCase{"Unknown", kAudioObjectUnknown, kAudioHardwareBadObjectError},
                    StreamCase{"PastTheLast", kLastObjectID + 1, kAudioHardwareBadObjectError}),
    CaseName);

struct ObjectCase {
  const char* name;
  bool ourDriver;
  AudioObjectID device;
};

class IoOperationObjects : public LoopbackTest, public testing::WithParamInterface<ObjectCase> {};

TEST_P(IoOperationObjects, OnlyOurDeviceIsServed) {
  const ObjectCase& c = GetParam();
  // Its address differs from driverRef, which is enough to make it another driver. It holds a null
  // interface, so the functions are called directly and not through it.
  AudioServerPlugInDriverInterface* otherInterface = nullptr;
  const AudioServerPlugInDriverRef driver = c.ourDriver ? driverRef : &otherInterface;
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(0.0, 0.0);
  MainBuffer main(16 * kBytesPerFrame);
  for (UInt32 operation :
       {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationWriteMix}) {
    // 7 is neither of the answers the function gives, so it shows whether a refused call wrote to
    // the outputs.
    Boolean willDo = 7;
    Boolean inPlace = 7;
    EXPECT_EQ(WillDoIOOperation(driver, c.device, 0, operation, &willDo, &inPlace),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(willDo, 7);
    EXPECT_EQ(inPlace, 7);
    EXPECT_EQ(BeginIOOperation(driver, c.device, 0, operation, 16, &cycle),
              kAudioHardwareBadObjectError);
    // The stream is a valid one, so the refusal can come only from the driver reference or the
    // device.
    EXPECT_EQ(DoIOOperation(driver, c.device, kInputStreamObjectID, 0, operation, 16, &cycle,
                            main.data(), nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(EndIOOperation(driver, c.device, 0, operation, 16, &cycle),
              kAudioHardwareBadObjectError);
  }
  EXPECT_EQ(RingCopy(), before);
  EXPECT_EQ(main.storage[0], 0x33);
}

INSTANTIATE_TEST_SUITE_P(Objects, IoOperationObjects,
                         testing::Values(ObjectCase{"OtherDriver", false, kDeviceObjectID},
                                         ObjectCase{"Box", true, kBoxObjectID},
                                         ObjectCase{"Stream", true, kInputStreamObjectID},
                                         ObjectCase{"Unknown", true, kAudioObjectUnknown}),
                         CaseName);

// The Cycle operation is included although the device does not perform it: begin and end accept it
// all the same.
TEST_F(LoopbackTest, BeginAndEndAcceptOurDeviceAndDoNothing) {
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(0.0, 0.0);
  for (UInt32 operation :
       {kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationWriteMix,
        kAudioServerPlugInIOOperationCycle}) {
    EXPECT_EQ(BeginIOOperation(driverRef, kDeviceObjectID, 0, operation, 512, &cycle),
              kAudioHardwareNoError);
    EXPECT_EQ(EndIOOperation(driverRef, kDeviceObjectID, 0, operation, 512, &cycle),
              kAudioHardwareNoError);
  }
  EXPECT_EQ(RingCopy(), before);
}

// An operation the device does not perform is no error; the call succeeds without effect. The list
// ends with 0 as one more value that must be ignored.
TEST_F(LoopbackTest, OtherOperationsTouchNothing) {
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(0.0, 0.0);
  MainBuffer main(64 * kBytesPerFrame);
  MainBuffer secondary(64 * kBytesPerFrame);
  const UInt32 otherOperations[] = {kAudioServerPlugInIOOperationThread,
                                    kAudioServerPlugInIOOperationCycle,
                                    kAudioServerPlugInIOOperationConvertInput,
                                    kAudioServerPlugInIOOperationProcessInput,
                                    kAudioServerPlugInIOOperationProcessOutput,
                                    kAudioServerPlugInIOOperationMixOutput,
                                    kAudioServerPlugInIOOperationProcessMix,
                                    kAudioServerPlugInIOOperationConvertMix,
                                    0};
  for (UInt32 operation : otherOperations) {
    EXPECT_EQ(DoIOOperation(driverRef, kDeviceObjectID, kOutputStreamObjectID, 0, operation, 64,
                            &cycle, main.data(), secondary.data()),
              kAudioHardwareNoError);
  }
  EXPECT_EQ(RingCopy(), before);
  // A freshly built buffer of the same size holds the fill and the sentinels, so one comparison
  // covers the main part and the tail.
  EXPECT_EQ(main.storage, MainBuffer(64 * kBytesPerFrame).storage);
  EXPECT_EQ(secondary.storage, MainBuffer(64 * kBytesPerFrame).storage);
}

// The secondary buffer is real memory here, where Read and Write pass null, so a use of it would
// leave a trace.
TEST_F(LoopbackTest, TheSecondaryBufferIsNeverUsed) {
  MainBuffer main(64 * kBytesPerFrame);
  MainBuffer secondary(64 * kBytesPerFrame);
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(0.0, 0.0);
  for (UInt32 operation :
       {kAudioServerPlugInIOOperationWriteMix, kAudioServerPlugInIOOperationReadInput}) {
    EXPECT_EQ(DoIOOperation(driverRef, kDeviceObjectID, kOutputStreamObjectID, 0, operation, 64,
                            &cycle, main.data(), secondary.data()),
              kAudioHardwareNoError);
  }
  EXPECT_EQ(secondary.storage, MainBuffer(64 * kBytesPerFrame).storage);
}

TEST(LoopbackWithoutIO, OperationsTouchNeitherBuffer) {
  // This test has no fixture and starts no IO, so the ring pointer must be null. The assertion
  // also stops the test if an earlier one left IO running, since the calls below would then work
  // on a live ring.
  ASSERT_EQ(driverState.ringBuffer, nullptr);
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(0.0, 0.0);
  MainBuffer main(64 * kBytesPerFrame);
  MainBuffer secondary(64 * kBytesPerFrame);
  for (UInt32 operation :
       {kAudioServerPlugInIOOperationWriteMix, kAudioServerPlugInIOOperationReadInput}) {
    EXPECT_EQ(DoIOOperation(driverRef, kDeviceObjectID, kInputStreamObjectID, 0, operation, 64,
                            &cycle, main.data(), secondary.data()),
              kAudioHardwareNoError);
  }
  EXPECT_EQ(main.storage, MainBuffer(64 * kBytesPerFrame).storage);
  EXPECT_EQ(secondary.storage, MainBuffer(64 * kBytesPerFrame).storage);
}

// Leaves out one argument at a time and keeps the other valid, so each has to be checked by
// itself. The call still reports success.
TEST_F(LoopbackTest, MissingCycleOrBufferIsIgnored) {
  FillRingWithPattern();
  const std::vector<Byte> before = RingCopy();
  const AudioServerPlugInIOCycleInfo cycle = CycleAt(0.0, 0.0);
  MainBuffer main(64 * kBytesPerFrame);
  for (UInt32 operation :
       {kAudioServerPlugInIOOperationWriteMix, kAudioServerPlugInIOOperationReadInput}) {
    EXPECT_EQ(DoIOOperation(driverRef, kDeviceObjectID, kInputStreamObjectID, 0, operation, 64,
                            nullptr, main.data(), nullptr),
              kAudioHardwareNoError);
    EXPECT_EQ(DoIOOperation(driverRef, kDeviceObjectID, kInputStreamObjectID, 0, operation, 64,
                            &cycle, nullptr, nullptr),
              kAudioHardwareNoError);
  }
  EXPECT_EQ(RingCopy(), before);
  EXPECT_EQ(main.storage, MainBuffer(64 * kBytesPerFrame).storage);
}

struct WillDoCase {
  const char* name;
  UInt32 operation;
  Boolean willDo;
};

// Needs no ring and no running IO, so it does without the loopback fixture.
class WillDoIOOperationTest : public testing::TestWithParam<WillDoCase> {};

TEST_P(WillDoIOOperationTest, ReportsReadAndWriteInPlace) {
  const WillDoCase& c = GetParam();
  Boolean willDo = 7;
  // Both outputs start at 7, so a pass means the function wrote them. inPlace is 1 even for the
  // operations it will not do.
  Boolean inPlace = 7;
  EXPECT_EQ(WillDoIOOperation(driverRef, kDeviceObjectID, 0, c.operation, &willDo, &inPlace),
            kAudioHardwareNoError);
  EXPECT_EQ(willDo, c.willDo);
  EXPECT_EQ(inPlace, 1);

  // Each output pointer may be null on its own, and the other is still filled in; with both null
  // the call still succeeds. The value is set back to 7 first, so the answer of the previous call
  // cannot pass for a new one.
  willDo = 7;
  EXPECT_EQ(WillDoIOOperation(driverRef, kDeviceObjectID, 0, c.operation, &willDo, nullptr),
            kAudioHardwareNoError);
  EXPECT_EQ(willDo, c.willDo);
  inPlace = 7;
  EXPECT_EQ(WillDoIOOperation(driverRef, kDeviceObjectID, 0, c.operation, nullptr, &inPlace),
            kAudioHardwareNoError);
  EXPECT_EQ(inPlace, 1);
  EXPECT_EQ(WillDoIOOperation(driverRef, kDeviceObjectID, 0, c.operation, nullptr, nullptr),
            kAudioHardwareNoError);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, WillDoIOOperationTest,
    testing::Values(WillDoCase{"ReadInput", kAudioServerPlugInIOOperationReadInput, 1},
                    WillDoCase{"WriteMix", kAudioServerPlugInIOOperationWriteMix, 1},
                    WillDoCase{"Cycle", kAudioServerPlugInIOOperationCycle, 0},
                    WillDoCase{"Thread", kAudioServerPlugInIOOperationThread, 0},
                    WillDoCase{"ProcessMix", kAudioServerPlugInIOOperationProcessMix, 0},
                    WillDoCase{"Zero", 0, 0}),
    CaseName);

}  // namespace
