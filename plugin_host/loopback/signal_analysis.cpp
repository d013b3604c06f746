#include "signal_analysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "lazy_library.h"
#include "prefaulted_buffer.h"

namespace plugin_host {
namespace {

constexpr std::size_t kContextBefore = 256;  // frames shown before the first difference
constexpr std::size_t kContextFrames = 1024;
// The longest IO cycle a summed quantum is looked for at.
constexpr std::size_t kLongestQuantum = 4096;
constexpr std::size_t kCorrelationContext = 512;  // lags kept on each side of the latency
constexpr std::size_t kPeaksVerified = 32;
constexpr std::size_t kBlockFrames = 256;
constexpr std::size_t kNoLag = SIZE_MAX;  // no signal is expected back

// FFTW is opened on first use: most runs find the latency without a correlation. These
// pointers, named as its functions, stand in for them in this file.
decltype(&::fftw_malloc) fftw_malloc;
decltype(&::fftw_free) fftw_free;
decltype(&::fftw_plan_dft_r2c_1d) fftw_plan_dft_r2c_1d;
decltype(&::fftw_plan_dft_c2r_1d) fftw_plan_dft_c2r_1d;
decltype(&::fftw_execute) fftw_execute;
decltype(&::fftw_destroy_plan) fftw_destroy_plan;

// Throws when FFTW cannot be loaded.
void OpenFftw() {
  static const std::string why = [] {
#ifdef __APPLE__
    static constexpr const char* kFiles[] = {ZENTAVO_FFTW_LIBDIR "/libfftw3.3.dylib",
                                             "libfftw3.3.dylib"};
#else
    static constexpr const char* kFiles[] = {"libfftw3.so.3"};
#endif
    const LibraryFunction functions[] = {
        Bind(fftw_malloc, "fftw_malloc"),
        Bind(fftw_free, "fftw_free"),
        Bind(fftw_plan_dft_r2c_1d, "fftw_plan_dft_r2c_1d"),
        Bind(fftw_plan_dft_c2r_1d, "fftw_plan_dft_c2r_1d"),
        Bind(fftw_execute, "fftw_execute"),
        Bind(fftw_destroy_plan, "fftw_destroy_plan"),
    };
    return OpenLibrary("the cross-correlation needs FFTW", kFiles, functions);
  }();
  if (!why.empty()) throw std::runtime_error(why);
}

// FFTW's planner is not reentrant; its plans, once made, are.
std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

template <typename T>
struct FftwBuffer {
  explicit FftwBuffer(std::size_t count)
      : data(static_cast<T*>(fftw_malloc(sizeof(T) * std::max<std::size_t>(count, 1)))) {
    if (data == nullptr) throw std::bad_alloc();
    std::memset(data, 0, sizeof(T) * count);
  }
  ~FftwBuffer() { fftw_free(data); }
  FftwBuffer(const FftwBuffer&) = delete;
  FftwBuffer& operator=(const FftwBuffer&) = delete;
  T* data;
};

struct FftwPlan {
  ~FftwPlan() {
    std::lock_guard lock(PlannerLock());
    fftw_destroy_plan(plan);
  }
  fftw_plan plan;
};

bool FrameIsZero(const float* frame) { return frame[0] == 0.0f && frame[1] == 0.0f; }

// The played frames still needed, by absolute frame number, in a circle of reused memory: frames
// are added at the end and let go at the front without a copy. It doubles (rarely, if ever)
// when the frames kept outgrow it.
class PlayedFrames {
 public:
  explicit PlayedFrames(std::size_t framesHint) {
    std::size_t capacity = 1024;
    while (capacity < framesHint) capacity <<= 1;
    Allocate(capacity);
  }

  std::size_t end() const { return end_; }
  // The first frame kept (what was let go is not); frames before it are zeros to the caller.
  std::size_t begin() const { return begin_; }
  void StartAt(std::size_t frame) { begin_ = end_ = frame; }

  void Append(const float* frames, std::size_t count) {
    if (end_ - begin_ + count > capacity_) Grow(end_ - begin_ + count);
    for (std::size_t done = 0; done < count;) {
      const std::size_t slot = (end_ + done) & mask_;
      const std::size_t n = std::min(count - done, capacity_ - slot);
      std::memcpy(samples_ + slot * kChannels, frames + done * kChannels,
                  n * kChannels * sizeof(float));
      done += n;
    }
    end_ += count;
  }
  void DropBefore(std::size_t frame) { begin_ = std::max(begin_, std::min(frame, end_)); }

  float Sample(std::size_t frame, std::size_t channel) const {
    return samples_[(frame & mask_) * kChannels + channel];
  }
  // The contiguous stretch from a kept frame, at most count frames long.
  std::span<const float> Stretch(std::size_t frame, std::size_t count) const {
    const std::size_t slot = frame & mask_;
    return {samples_ + slot * kChannels, std::min(count, capacity_ - slot) * kChannels};
  }

 private:
  void Allocate(std::size_t capacity) {
    memory_ = PrefaultedBuffer(capacity * kChannels * sizeof(float));
    samples_ = static_cast<float*>(memory_.data());
    capacity_ = capacity;
    mask_ = capacity - 1;
  }
  void Grow(std::size_t needed) {
    PrefaultedBuffer old = std::move(memory_);
    const float* from = samples_;
    const std::size_t oldMask = mask_;
    std::size_t capacity = capacity_;
    while (capacity < needed) capacity <<= 1;
    Allocate(capacity);
    for (std::size_t frame = begin_; frame < end_; ++frame)
      std::memcpy(samples_ + (frame & mask_) * kChannels, from + (frame & oldMask) * kChannels,
                  kChannels * sizeof(float));
  }

  PrefaultedBuffer memory_;
  float* samples_ = nullptr;
  std::size_t capacity_ = 0, mask_ = 0;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace

namespace {

// Each sample a hash of its own index (a murmur finaliser): no sample waits for the one before,
// so the loop vectorises. One body, compiled once for each instruction set below.
__attribute__((always_inline)) inline void SignalLoopBody(float* __restrict out,
                                                          std::uint64_t firstSample,
                                                          std::size_t samples) {
  // The index modulo 2^32, counted in 32 bits so that the vector lanes need no narrowing.
  std::uint32_t index = static_cast<std::uint32_t>(firstSample);
  for (std::size_t i = 0; i < samples; ++i, ++index) {
    std::uint32_t x = index * 0x9E3779B9u + 0x7F4A7C15u;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    // 24 bits of the hash: exactly representable, uniform in [-0.5, 0.5).
    out[i] = static_cast<float>(static_cast<std::int32_t>(x >> 8)) / 16777216.0f - 0.5f;
  }
}

void SignalBaseline(float* out, std::uint64_t firstSample, std::size_t samples) {
  SignalLoopBody(out, firstSample, samples);
}
bool RunsEverywhere() { return true; }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The hash's 32-bit multiplies vectorise only from SSE4.1 on; eight samples a step with AVX2.
__attribute__((target("avx2"))) void SignalAVX2(float* out, std::uint64_t firstSample,
                                                std::size_t samples) {
  SignalLoopBody(out, firstSample, samples);
}
// Sixteen a step where the processor has AVX-512.
__attribute__((target("avx512f"))) void SignalAVX512(float* out, std::uint64_t firstSample,
                                                     std::size_t samples) {
  SignalLoopBody(out, firstSample, samples);
}
// Asked of the compiler's runtime when first needed, never from a load-time resolver (which
// runs before a sanitizer's runtime is ready).
bool RunsAVX2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool RunsAVX512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
#endif

const SignalLoopChoice kSignalLoops[] = {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    {"avx512f", RunsAVX512, SignalAVX512},
    {"avx2", RunsAVX2, SignalAVX2},
#endif
    {"baseline", RunsEverywhere, SignalBaseline},
};

SignalLoop ChooseSignalLoop() {
  for (const SignalLoopChoice& choice : kSignalLoops) {
    if (choice.runsHere()) return choice.loop;
  }
  return SignalBaseline;
}

}  // namespace

std::span<const SignalLoopChoice> SignalLoops() { return kSignalLoops; }

void TestSignalGenerator::Fill(float* interleaved, std::size_t frames) {
  static const SignalLoop loop = ChooseSignalLoop();
  loop(interleaved, next_ * kChannels, frames * kChannels);
  next_ += frames;
}

std::vector<float> MakeTestSignal(std::size_t frames) {
  std::vector<float> signal(frames * kChannels);
  TestSignalGenerator().Fill(signal.data(), frames);
  return signal;
}

struct LoopbackAnalyser::State {
  AnalysisOptions options;
  bool expectSilence = false;

  // Played frames from playedBase on (those before the first sound are all zeros and not kept).
  PlayedFrames played;
  std::size_t playedBase = 0, playedCount = 0;
  std::optional<std::size_t> firstPlayedSound;
  std::size_t soundingPlayed = 0, soundingRuns = 0;
  bool playedSounding = false;

  // Recorded frames not yet compared, from queueBase on.
  std::vector<float> queue;
  std::size_t queueBase = 0, queueOffset = 0;  // offset: frames of the vector already used
  std::size_t recordedCount = 0;
  std::size_t compared = 0;  // every recorded frame before this one has been compared

  bool decided = false, finished = false;
  std::optional<std::size_t> latency;
  LoopbackAnalysis result;
  bool inDropout = false, inSum = false, anySound = false;

  // The last frames compared, by frame number modulo kContextBefore, for the context.
  std::vector<float> recent = std::vector<float>(kContextBefore * kChannels);
  AnalysisContext context;
  std::size_t contextEnd = 0;  // frames up to here still go into the context
  bool contextForDifference = false;

  explicit State(const AnalysisOptions& o)
      // Kept until the latency is known: the first sound, the longest lag and the window after
      // it; then the latency and the context behind the comparison; and the lead in front.
      : options(o), played(o.maxLag * 2 + kVerifyFrames + kContextFrames + o.lead) {
    expectSilence = o.gainOut == 0.0f || o.gainIn == 0.0f;
    result.silent = true;
    queue.reserve((o.maxLag + kVerifyFrames + kContextFrames) * kChannels);
  }

  std::size_t QueuedFrames() const { return queue.size() / kChannels - queueOffset; }
  const float* Queued(std::size_t frame) const {
    return queue.data() + (frame - queueBase + queueOffset) * kChannels;
  }
  void DropQueued(std::size_t frames) {
    queueOffset += frames;
    queueBase += frames;
    if (queueOffset * kChannels * 2 >= queue.size()) {
      queue.erase(queue.begin(), queue.begin() + static_cast<long>(queueOffset * kChannels));
      queueOffset = 0;
    }
  }

  // Played sample, 0 outside the signal (before its first sound or after its end).
  float PlayedSample(std::size_t frame, std::size_t channel) const {
    if (frame < playedBase || frame >= playedCount) return 0.0f;
    return played.Sample(frame, channel);
  }
  float Scaled(float sample) const {
    const float out = sample * options.gainOut;
    return out * options.gainIn;
  }
  float ExpectedAt(std::size_t frame, std::size_t lag, std::size_t channel) const {
    if (expectSilence || lag == kNoLag || frame < lag) return 0.0f;
    return Scaled(PlayedSample(frame - lag, channel));
  }

  // Whether a recorded frame is what two cycles written at one place leave: the expected frame
  // plus the one a quantum (a power of two of frames) before or after it, added as the device
  // adds two mixes.
  bool IsSummed(std::size_t frame, std::size_t lag, const float* got) const {
    if (expectSilence || lag == kNoLag || frame < lag) return false;
    const std::size_t at = frame - lag;
    for (std::size_t quantum = 1; quantum <= kLongestQuantum; quantum *= 2) {
      for (const std::size_t other : {at + quantum, at >= quantum ? at - quantum : kNoLag}) {
        if (other == kNoLag) continue;
        bool all = true, sounding = false;
        for (std::size_t c = 0; c < kChannels && all; ++c) {
          const float mine = PlayedSample(at, c) * options.gainOut;
          const float theirs = PlayedSample(other, c) * options.gainOut;
          sounding = sounding || theirs != 0.0f;
          all = got[c] == (mine + theirs) * options.gainIn;
        }
        if (all && sounding) return true;
      }
    }
    return false;
  }

  void TrimPlayed() {
    if (!decided || !firstPlayedSound) return;
    // What the comparison and the context may still ask for: nothing without a latency.
    std::size_t keep = playedCount;
    if (latency && !expectSilence)
      keep = compared > *latency + kContextFrames ? compared - *latency - kContextFrames : 0;
    keep = std::min(keep, playedCount);
    if (keep <= playedBase) return;
    played.DropBefore(keep);
    playedBase = keep;
  }

  void AddPlayed(std::span<const float> frames) {
    const std::size_t count = frames.size() / kChannels;
    std::size_t sounding = 0, runs = 0;
    unsigned previous = playedSounding ? 1 : 0;
    // The sounding frames count only for a signal not found; once found they need no counting.
    const bool counting = !(decided && latency);
    for (std::size_t i = 0; counting && i < count; ++i) {
      const unsigned sound = static_cast<unsigned>(frames[i * kChannels] != 0.0f) |
                             static_cast<unsigned>(frames[i * kChannels + 1] != 0.0f);
      sounding += sound;
      runs += sound & ~previous;
      previous = sound;
    }
    if (sounding > 0 && !firstPlayedSound) {
      std::size_t i = 0;
      while (FrameIsZero(&frames[i * kChannels])) ++i;
      firstPlayedSound = playedBase = playedCount + i;
      played.StartAt(playedBase);
    }
    soundingPlayed += sounding;
    soundingRuns += runs;
    playedSounding = previous != 0;
    if (firstPlayedSound) {
      const std::size_t from = std::max(playedBase, playedCount) - playedCount;
      played.Append(frames.data() + from * kChannels, count - from);
    }
    playedCount += count;
    Progress();
  }

  // Whether recorded frame r can be compared now, under the model as it stands.
  bool Comparable(std::size_t frame) const {
    if (finished || expectSilence) return true;
    if (!decided) return !firstPlayedSound && frame < playedCount;  // silent at any lag
    return !latency || frame < *latency || frame - *latency < playedCount;
  }

  void Compare(std::size_t frame, const float* got, std::size_t count) {
    const std::size_t lag = decided && latency ? *latency : kNoLag;
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(kBlockFrames, count - done);
      CompareBlock(frame + done, got + done * kChannels, n, lag);
      Remember(frame + done, got + done * kChannels, n);
      done += n;
    }
    compared = frame + count;
  }

  void CompareBlock(std::size_t frame, const float* got, std::size_t count, std::size_t lag) {
    float expected[kBlockFrames * kChannels];
    // Frames [begin, end) of the block have a played frame behind them; the rest expect zeros.
    std::size_t begin = count, end = count;
    if (!expectSilence && lag != kNoLag && frame + count > lag) {
      const std::size_t firstPlayed = frame >= lag ? frame - lag : 0;
      const std::size_t from = std::max(firstPlayed, playedBase);
      const std::size_t to = std::min(frame + count - lag, playedCount);
      if (from < to) {
        begin = from + lag - frame;
        end = to + lag - frame;
      }
    }
    std::fill(expected, expected + begin * kChannels, 0.0f);
    std::fill(expected + end * kChannels, expected + count * kChannels, 0.0f);
    if (begin < end) {
      const float gainOut = options.gainOut, gainIn = options.gainIn;
      for (std::size_t at = begin; at < end;) {
        const auto p = played.Stretch(frame + at - lag, end - at);
        float* e = expected + at * kChannels;
        for (std::size_t i = 0; i < p.size(); ++i) {
          const float out = p[i] * gainOut;
          e[i] = out * gainIn;
        }
        at += p.size() / kChannels;
      }
    }
    // Branch-free, so that the common case (all equal) runs at memory speed.
    unsigned differ = 0, sound = 0;
    for (std::size_t i = 0; i < count * kChannels; ++i) {
      differ |= expected[i] != got[i];
      sound |= got[i] != 0.0f;
    }
    const bool same = differ == 0;
    anySound = anySound || sound != 0;
    if (same) {
      inDropout = false;
      CaptureContext(frame, got, expected, count);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const float* e = expected + i * kChannels;
      const float* g = got + i * kChannels;
      bool differs = false;
      for (std::size_t c = 0; c < kChannels; ++c) {
        const double error = std::fabs(double{g[c]} - double{e[c]});
        result.largestError = std::max(result.largestError, std::isnan(error) ? INFINITY : error);
        if (e[c] == g[c]) continue;
        if (!differs && !result.firstDifference) {
          result.firstDifference = FrameDifference{frame + i, c, e[c], g[c]};
          StartDifferenceContext(frame + i, got, expected, frame, i);
        }
        differs = true;
      }
      if (!differs) {
        inDropout = false;
        continue;
      }
      ++result.differingFrames;
      if (FrameIsZero(e) && !FrameIsZero(g)) ++result.strayFrames;
      const bool lost = !FrameIsZero(e) && FrameIsZero(g);
      if (lost) {
        ++result.lostFrames;
        if (!inDropout) ++result.dropouts;
      }
      inDropout = lost;
      // Only where sound is expected: a frame that holds what a quantum before or after it was
      // played, where silence is due, is a late or early copy (what a player a cycle late
      // leaves past the end), stray sound rather than a sum.
      const bool summed = !FrameIsZero(e) && !lost && IsSummed(frame + i, lag, g);
      if (summed) {
        ++result.summedFrames;
        if (!inSum) ++result.summedRuns;
      }
      inSum = summed;
    }
    CaptureContext(frame, got, expected, count);
  }

  void Remember(std::size_t frame, const float* got, std::size_t count) {
    if (!options.keepContext) return;
    for (std::size_t i = count > kContextBefore ? count - kContextBefore : 0; i < count; ++i) {
      std::copy_n(got + i * kChannels, kChannels,
                  recent.data() + ((frame + i) % kContextBefore) * kChannels);
    }
  }

  void CaptureContext(std::size_t frame, const float* got, const float* expected,
                      std::size_t count) {
    if (!options.keepContext) return;
    const std::size_t begin =
        std::max(frame, context.firstFrame + context.recorded.size() / kChannels);
    const std::size_t end = std::min(frame + count, contextEnd);
    for (std::size_t f = begin; f < end; ++f) {
      context.recorded.insert(context.recorded.end(), got + (f - frame) * kChannels,
                              got + (f - frame + 1) * kChannels);
      context.expected.insert(context.expected.end(), expected + (f - frame) * kChannels,
                              expected + (f - frame + 1) * kChannels);
    }
  }

  // From the first difference on, the context is the stretch around it: the frames before it
  // come from this block and from those remembered, their expected values are recomputed.
  void StartDifferenceContext(std::size_t at, const float* blockGot, const float* blockExpected,
                              std::size_t blockFrame, std::size_t index) {
    if (!options.keepContext || contextForDifference) return;
    contextForDifference = true;
    const std::size_t first = at > kContextBefore ? at - kContextBefore : 0;
    context.firstFrame = first;
    context.recorded.clear();
    context.expected.clear();
    for (std::size_t f = first; f < blockFrame; ++f) {
      const float* g = recent.data() + (f % kContextBefore) * kChannels;
      context.recorded.insert(context.recorded.end(), g, g + kChannels);
      for (std::size_t c = 0; c < kChannels; ++c)
        context.expected.push_back(ExpectedAt(f, latency.value_or(kNoLag), c));
    }
    for (std::size_t i = first > blockFrame ? first - blockFrame : 0; i < index; ++i) {
      context.recorded.insert(context.recorded.end(), blockGot + i * kChannels,
                              blockGot + (i + 1) * kChannels);
      context.expected.insert(context.expected.end(), blockExpected + i * kChannels,
                              blockExpected + (i + 1) * kChannels);
    }
    contextEnd = first + kContextFrames;
    // The rest of this block, from the difference on, is taken by CaptureContext.
  }

  // Compares as much of the queue as the model allows.
  void Drain() {
    while (QueuedFrames() > 0 && Comparable(queueBase)) {
      std::size_t n = 1;
      const std::size_t limit = QueuedFrames();
      if (finished || expectSilence || (decided && !latency)) {
        n = limit;
      } else if (decided) {
        const std::size_t until = playedCount + *latency;
        n = std::min(limit, until > queueBase ? until - queueBase : limit);
      } else {
        n = std::min(limit, playedCount - queueBase);
      }
      Compare(queueBase, Queued(queueBase), n);
      DropQueued(n);
    }
    TrimPlayed();
  }

  bool ReadyToDecide() const {
    if (expectSilence || finished) return true;
    if (!firstPlayedSound) return false;
    const std::size_t start = *firstPlayedSound;
    return recordedCount >= start + options.maxLag + kVerifyFrames &&
           playedCount >= start + kVerifyFrames;
  }

  void Progress() {
    if (!decided && ReadyToDecide()) Decide();
    Drain();
  }

  // Frames of the verification window that differ at a lag, counted up to limit.
  std::size_t Mismatches(std::size_t lag, std::size_t limit) const {
    std::size_t count = 0;
    // The same window whether the analysis decides early or at the end.
    const std::size_t end =
        std::min(queueBase + QueuedFrames(), *firstPlayedSound + options.maxLag + kVerifyFrames);
    for (std::size_t frame = queueBase; frame < end && count <= limit; ++frame) {
      if (frame >= lag && frame - lag >= playedCount && !finished) break;
      const float* got = Queued(frame);
      for (std::size_t c = 0; c < kChannels; ++c) {
        if (got[c] != Scaled(frame >= lag ? PlayedSample(frame - lag, c) : 0.0f)) {
          ++count;
          break;
        }
      }
    }
    return count;
  }

  // Normalised correlation of the played window with the recording at one lag.
  double CorrelationAt(std::size_t lag, std::size_t window) const {
    const std::size_t start = *firstPlayedSound;
    double cross = 0, energyPlayed = 0, energyRecorded = 0;
    const std::size_t end = queueBase + QueuedFrames();
    for (std::size_t i = 0; i < window && start + lag + i < end; ++i) {
      if (start + lag + i < queueBase) continue;
      const float* got = Queued(start + lag + i);
      for (std::size_t c = 0; c < kChannels; ++c) {
        const double p = PlayedSample(start + i, c), r = got[c];
        cross += p * r;
        energyPlayed += p * p;
        energyRecorded += r * r;
      }
    }
    if (energyPlayed <= 0 || energyRecorded <= 0) return 0;
    return cross / std::sqrt(energyPlayed * energyRecorded);
  }

  // The normalised cross-correlation of the played window with the recording at every lag up
  // to maxLag, by FFT over both channels.
  std::vector<double> Correlation(std::size_t window) const {
    const std::size_t start = *firstPlayedSound;
    const std::size_t end = queueBase + QueuedFrames();
    const std::size_t recordedLength =
        std::min(options.maxLag + window, end > start ? end - start : 0);
    std::size_t size = 1;
    while (size < window + recordedLength) size <<= 1;
    const std::size_t bins = size / 2 + 1;
    OpenFftw();
    FftwBuffer<double> x(size), y(size);
    FftwBuffer<fftw_complex> sum(bins), spectrumX(bins), spectrumY(bins);
    FftwPlan forwardX{}, forwardY{}, inverse{};
    {
      std::lock_guard lock(PlannerLock());
      forwardX.plan = fftw_plan_dft_r2c_1d(static_cast<int>(size), x.data, spectrumX.data,
                                           FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
      forwardY.plan = fftw_plan_dft_r2c_1d(static_cast<int>(size), y.data, spectrumY.data,
                                           FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
      inverse.plan = fftw_plan_dft_c2r_1d(static_cast<int>(size), sum.data, x.data,
                                          FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    std::vector<double> energy(recordedLength + 1, 0.0);  // prefix sums of the recording's
    for (std::size_t c = 0; c < kChannels; ++c) {
      std::fill(x.data, x.data + size, 0.0);
      std::fill(y.data, y.data + size, 0.0);
      for (std::size_t i = 0; i < window; ++i) x.data[i] = PlayedSample(start + i, c);
      for (std::size_t i = 0; i < recordedLength; ++i) {
        const std::size_t frame = start + i;
        y.data[i] = frame >= queueBase ? Queued(frame)[c] : 0.0;
        energy[i + 1] += y.data[i] * y.data[i];
      }
      fftw_execute(forwardX.plan);
      fftw_execute(forwardY.plan);
      for (std::size_t k = 0; k < bins; ++k) {
        // conj(X) * Y
        const double a = spectrumX.data[k][0], b = -spectrumX.data[k][1];
        const double p = spectrumY.data[k][0], q = spectrumY.data[k][1];
        sum.data[k][0] += a * p - b * q;
        sum.data[k][1] += a * q + b * p;
      }
    }
    for (std::size_t i = 1; i <= recordedLength; ++i) energy[i] += energy[i - 1];
    double energyPlayed = 0;
    for (std::size_t i = 0; i < window; ++i) {
      for (std::size_t c = 0; c < kChannels; ++c)
        energyPlayed += double{PlayedSample(start + i, c)} * PlayedSample(start + i, c);
    }
    fftw_execute(inverse.plan);
    const std::size_t lags = recordedLength > 0 ? std::min(options.maxLag + 1, recordedLength) : 0;
    std::vector<double> normalised(lags, 0.0);
    for (std::size_t lag = 0; lag < lags; ++lag) {
      const double energyRecorded = energy[std::min(lag + window, recordedLength)] - energy[lag];
      if (energyPlayed > 0 && energyRecorded > 1e-30)
        normalised[lag] =
            x.data[lag] / static_cast<double>(size) / std::sqrt(energyPlayed * energyRecorded);
    }
    return normalised;
  }

  void Decide() {
    decided = true;
    std::vector<double> correlation;
    if (!expectSilence && firstPlayedSound) correlation = FindLatency();
    if (!options.keepContext || contextForDifference) return;
    const std::size_t start = firstPlayedSound.value_or(0);
    const std::size_t centre = latency.value_or(0);
    const std::size_t from = centre > kCorrelationContext ? centre - kCorrelationContext : 0;
    const std::size_t to = std::min(correlation.size(), centre + kCorrelationContext + 1);
    context.firstLag = from;
    if (from < to)
      context.correlation.assign(correlation.begin() + static_cast<long>(from),
                                 correlation.begin() + static_cast<long>(to));
    const std::size_t sound = centre + start;
    context.firstFrame = std::max(sound > 128 ? sound - 128 : 0, queueBase);
    contextEnd = context.firstFrame + kContextFrames;
  }

  // Sets the latency when the signal is found; returns the correlation when it was computed.
  std::vector<double> FindLatency() {
    const std::size_t start = *firstPlayedSound;
    const std::size_t window = std::min(kVerifyFrames, playedCount - start);
    const std::size_t end = queueBase + QueuedFrames();

    std::optional<std::size_t> candidate;
    for (std::size_t frame = std::max(start, queueBase); frame < end; ++frame) {
      if (!FrameIsZero(Queued(frame))) {
        if (frame - start <= options.maxLag) candidate = frame - start;
        break;
      }
    }
    struct Choice {
      std::size_t lag, mismatches;
      double correlation;
    };
    std::optional<Choice> best;
    auto consider = [&](std::size_t lag, double correlation) {
      if (best && best->lag == lag) return;
      const std::size_t limit = best ? best->mismatches : SIZE_MAX - 1;
      const std::size_t mismatches = Mismatches(lag, limit);
      if (!best || mismatches < best->mismatches ||
          (mismatches == best->mismatches &&
           (correlation > best->correlation ||
            (correlation == best->correlation && lag < best->lag)))) {
        best = Choice{lag, mismatches, correlation};
      }
    };
    if (candidate) consider(*candidate, CorrelationAt(*candidate, window));
    std::vector<double> correlation;
    if (!best || best->mismatches > 0 || options.keepContext) correlation = Correlation(window);
    if (!best || best->mismatches > 0) {
      // The peaks, highest first; peaks alike to four places go by the shorter lag.
      std::vector<std::size_t> peaks;
      for (std::size_t lag = 0; lag < correlation.size(); ++lag) {
        const double value = correlation[lag];
        if (value < kSimilarity) continue;
        if (lag > 0 && correlation[lag - 1] > value) continue;
        if (lag + 1 < correlation.size() && correlation[lag + 1] >= value) continue;
        peaks.push_back(lag);
      }
      auto rounded = [&](std::size_t lag) { return std::round(correlation[lag] * 1e4); };
      std::stable_sort(peaks.begin(), peaks.end(),
                       [&](std::size_t a, std::size_t b) { return rounded(a) > rounded(b); });
      if (peaks.size() > kPeaksVerified) peaks.resize(kPeaksVerified);
      for (std::size_t lag : peaks) {
        consider(lag, correlation[lag]);
        if (best->mismatches == 0) break;
      }
    }
    if (best && (best->mismatches == 0 || best->correlation >= kSimilarity)) {
      latency = best->lag;
      result.latencySource = candidate && best->lag == *candidate ? LatencySource::kFirstSound
                                                                  : LatencySource::kCorrelation;
    }
    return correlation;
  }

  LoopbackAnalysis Finish() {
    finished = true;
    if (!decided) Decide();
    Drain();
    result.playedFrames = playedCount;
    result.recordedFrames = recordedCount;
    result.latency = latency;
    result.silent = !anySound;
    if (latency && !expectSilence && playedCount + *latency > recordedCount) {
      for (std::size_t frame = recordedCount - std::min(recordedCount, *latency);
           frame < playedCount; ++frame) {
        if (frame < playedBase) continue;
        if (Scaled(PlayedSample(frame, 0)) != 0.0f || Scaled(PlayedSample(frame, 1)) != 0.0f)
          ++result.missingFrames;
      }
    }
    const bool soundExpected = !expectSilence && firstPlayedSound;
    if (soundExpected && !latency) {
      // Nothing of the signal was found: all of it is lost, one dropout per sounding run.
      result.lostFrames = soundingPlayed;
      result.dropouts = soundingRuns;
    }
    result.exact =
        (latency || !soundExpected) && result.differingFrames == 0 && result.missingFrames == 0;
    return result;
  }
};

LoopbackAnalyser::LoopbackAnalyser(const AnalysisOptions& options)
    : state_(std::make_unique<State>(options)) {}
LoopbackAnalyser::~LoopbackAnalyser() = default;

void LoopbackAnalyser::AddPlayed(std::span<const float> frames) { state_->AddPlayed(frames); }

void LoopbackAnalyser::AddRecorded(std::span<const float> frames) {
  State& s = *state_;
  const std::size_t count = frames.size() / kChannels;
  const std::size_t first = s.recordedCount;
  s.recordedCount += count;
  if (s.QueuedFrames() == 0 && s.decided) {
    // The common case while running: compare straight from the caller's block.
    std::size_t n = 0;
    while (n < count && s.Comparable(first + n)) {
      std::size_t run = count - n;
      if (s.latency && !s.expectSilence && !s.finished) {
        const std::size_t until = s.playedCount + *s.latency;
        run = std::min(run, until > first + n ? until - first - n : 0);
      }
      if (run == 0) break;
      s.Compare(first + n, frames.data() + n * kChannels, run);
      n += run;
    }
    s.queueBase = first + n;
    s.queue.assign(frames.begin() + static_cast<long>(n * kChannels), frames.end());
    s.queueOffset = 0;
    s.TrimPlayed();
    return;
  }
  if (s.QueuedFrames() == 0) {
    s.queue.clear();
    s.queueOffset = 0;
    s.queueBase = first;
  }
  s.queue.insert(s.queue.end(), frames.begin(), frames.end());
  s.Progress();
}

LoopbackAnalysis LoopbackAnalyser::Finish() { return state_->Finish(); }

const AnalysisContext& LoopbackAnalyser::context() const { return state_->context; }

LoopbackAnalysis AnalyseLoopback(const std::vector<float>& played,
                                 const std::vector<float>& recorded, float gainOut, float gainIn,
                                 std::size_t maxLag) {
  LoopbackAnalyser analyser({gainOut, gainIn, maxLag, false});
  analyser.AddPlayed(played);
  analyser.AddRecorded(recorded);
  return analyser.Finish();
}

}  // namespace plugin_host
