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

namespace {

// What was played, by absolute frame number, from its first sound on (the frames before it are
// all zeros and not kept), and how much of it sounds, for a signal that is never found.
struct PlayedSignal {
  explicit PlayedSignal(std::size_t framesHint) : frames(framesHint) {}

  // Played sample, 0 outside the signal (before its first sound or after its end).
  float Sample(std::size_t frame, std::size_t channel) const {
    if (frame < base || frame >= count) return 0.0f;
    return frames.Sample(frame, channel);
  }

  // counting: whether the sounding frames still need counting.
  void Add(std::span<const float> block, bool counting) {
    const std::size_t n = block.size() / kChannels;
    std::size_t sounding = 0, runs = 0;
    unsigned previous = soundingAtEnd ? 1 : 0;
    for (std::size_t i = 0; counting && i < n; ++i) {
      const unsigned sound = static_cast<unsigned>(block[i * kChannels] != 0.0f) |
                             static_cast<unsigned>(block[i * kChannels + 1] != 0.0f);
      sounding += sound;
      runs += sound & ~previous;
      previous = sound;
    }
    if (sounding > 0 && !firstSound) {
      std::size_t i = 0;
      while (FrameIsZero(&block[i * kChannels])) ++i;
      firstSound = base = count + i;
      frames.StartAt(base);
    }
    soundingFrames += sounding;
    soundingRuns += runs;
    soundingAtEnd = previous != 0;
    if (firstSound) {
      const std::size_t from = std::max(base, count) - count;
      frames.Append(block.data() + from * kChannels, n - from);
    }
    count += n;
  }

  void DropBefore(std::size_t frame) {
    frames.DropBefore(frame);
    base = frame;
  }

  PlayedFrames frames;
  std::size_t base = 0, count = 0;  // the first frame kept; the frames played
  std::optional<std::size_t> firstSound;
  std::size_t soundingFrames = 0, soundingRuns = 0;
  bool soundingAtEnd = false;
};

// Recorded frames not yet compared, from base on.
struct RecordedQueue {
  std::size_t Frames() const { return samples.size() / kChannels - offset; }
  std::size_t End() const { return base + Frames(); }
  const float* At(std::size_t frame) const {
    return samples.data() + (frame - base + offset) * kChannels;
  }
  void Drop(std::size_t n) {
    offset += n;
    base += n;
    if (offset * kChannels * 2 >= samples.size()) {
      samples.erase(samples.begin(), samples.begin() + static_cast<long>(offset * kChannels));
      offset = 0;
    }
  }

  std::vector<float> samples;
  std::size_t base = 0, offset = 0;  // offset: frames of the vector already used
};

// What a played sample comes back as, through both gains as the device applies them.
float Scaled(const AnalysisOptions& options, float sample) {
  const float out = sample * options.gainOut;
  return out * options.gainIn;
}

// The search for the latency, over the first kVerifyFrames of the signal and the recording up to
// the longest lag after them: the first sound's candidate, and the correlation's peaks when that
// fails, each verified bit for bit.
class LatencySearch {
 public:
  struct Found {
    std::optional<std::size_t> latency;
    LatencySource source = LatencySource::kNone;
    std::vector<double> correlation;  // when it was computed
  };

  LatencySearch(const AnalysisOptions& options, const PlayedSignal& played,
                const RecordedQueue& queue)
      : options_(options), played_(played), queue_(queue) {}

  // Whether both signals reach far enough to decide.
  bool Ready(std::size_t recorded) const {
    if (!played_.firstSound) return false;
    const std::size_t start = *played_.firstSound;
    return recorded >= start + options_.maxLag + LoopbackAnalyser::kVerifyFrames &&
           played_.count >= start + LoopbackAnalyser::kVerifyFrames;
  }

  // finished: no more frames come; the window is what there is.
  Found Run(bool finished) const {
    const std::size_t start = *played_.firstSound;
    const std::size_t window = std::min(LoopbackAnalyser::kVerifyFrames, played_.count - start);
    const std::optional<std::size_t> candidate = FirstSoundLag();
    std::optional<Choice> best;
    if (candidate) Consider(best, *candidate, CorrelationAt(*candidate, window), finished);
    Found found;
    if (!best || best->mismatches > 0 || options_.keepContext)
      found.correlation = Correlation(window);
    if (!best || best->mismatches > 0) {
      for (std::size_t lag : Peaks(found.correlation)) {
        Consider(best, lag, found.correlation[lag], finished);
        if (best->mismatches == 0) break;
      }
    }
    if (best && (best->mismatches == 0 || best->correlation >= LoopbackAnalyser::kSimilarity)) {
      found.latency = best->lag;
      found.source = candidate && best->lag == *candidate ? LatencySource::kFirstSound
                                                          : LatencySource::kCorrelation;
    }
    return found;
  }

 private:
  struct Choice {
    std::size_t lag, mismatches;
    double correlation;
  };

  // The first sounding recorded frame against the first sounding played one.
  std::optional<std::size_t> FirstSoundLag() const {
    const std::size_t start = *played_.firstSound;
    for (std::size_t frame = std::max(start, queue_.base); frame < queue_.End(); ++frame) {
      if (!FrameIsZero(queue_.At(frame)))
        return frame - start <= options_.maxLag ? std::optional(frame - start) : std::nullopt;
    }
    return std::nullopt;
  }

  // The tie rule: an exact lag wins; else the fewest differing frames; then the higher
  // correlation; then the shorter lag.
  void Consider(std::optional<Choice>& best, std::size_t lag, double correlation,
                bool finished) const {
    if (best && best->lag == lag) return;
    const std::size_t limit = best ? best->mismatches : SIZE_MAX - 1;
    const std::size_t mismatches = Mismatches(lag, limit, finished);
    if (!best || mismatches < best->mismatches ||
        (mismatches == best->mismatches &&
         (correlation > best->correlation ||
          (correlation == best->correlation && lag < best->lag)))) {
      best = Choice{lag, mismatches, correlation};
    }
  }

  // The peaks worth verifying, highest first; peaks alike to four places go by the shorter lag.
  static std::vector<std::size_t> Peaks(const std::vector<double>& correlation) {
    std::vector<std::size_t> peaks;
    for (std::size_t lag = 0; lag < correlation.size(); ++lag) {
      const double value = correlation[lag];
      if (value < LoopbackAnalyser::kSimilarity) continue;
      if (lag > 0 && correlation[lag - 1] > value) continue;
      if (lag + 1 < correlation.size() && correlation[lag + 1] >= value) continue;
      peaks.push_back(lag);
    }
    auto rounded = [&](std::size_t lag) { return std::round(correlation[lag] * 1e4); };
    std::stable_sort(peaks.begin(), peaks.end(),
                     [&](std::size_t a, std::size_t b) { return rounded(a) > rounded(b); });
    if (peaks.size() > kPeaksVerified) peaks.resize(kPeaksVerified);
    return peaks;
  }

  // Frames of the verification window that differ at a lag, counted up to limit.
  std::size_t Mismatches(std::size_t lag, std::size_t limit, bool finished) const {
    std::size_t count = 0;
    // The same window whether the analysis decides early or at the end.
    const std::size_t end = std::min(
        queue_.End(), *played_.firstSound + options_.maxLag + LoopbackAnalyser::kVerifyFrames);
    for (std::size_t frame = queue_.base; frame < end && count <= limit; ++frame) {
      if (frame >= lag && frame - lag >= played_.count && !finished) break;
      const float* got = queue_.At(frame);
      for (std::size_t c = 0; c < kChannels; ++c) {
        if (got[c] != Scaled(options_, frame >= lag ? played_.Sample(frame - lag, c) : 0.0f)) {
          ++count;
          break;
        }
      }
    }
    return count;
  }

  // Normalised correlation of the played window with the recording at one lag.
  double CorrelationAt(std::size_t lag, std::size_t window) const {
    const std::size_t start = *played_.firstSound;
    double cross = 0, energyPlayed = 0, energyRecorded = 0;
    const std::size_t end = queue_.End();
    for (std::size_t i = 0; i < window && start + lag + i < end; ++i) {
      if (start + lag + i < queue_.base) continue;
      const float* got = queue_.At(start + lag + i);
      for (std::size_t c = 0; c < kChannels; ++c) {
        const double p = played_.Sample(start + i, c), r = got[c];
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
    const std::size_t start = *played_.firstSound;
    const std::size_t end = queue_.End();
    const std::size_t recordedLength =
        std::min(options_.maxLag + window, end > start ? end - start : 0);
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
      for (std::size_t i = 0; i < window; ++i) x.data[i] = played_.Sample(start + i, c);
      for (std::size_t i = 0; i < recordedLength; ++i) {
        const std::size_t frame = start + i;
        y.data[i] = frame >= queue_.base ? queue_.At(frame)[c] : 0.0;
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
        energyPlayed += double{played_.Sample(start + i, c)} * played_.Sample(start + i, c);
    }
    fftw_execute(inverse.plan);
    const std::size_t lags = recordedLength > 0 ? std::min(options_.maxLag + 1, recordedLength) : 0;
    std::vector<double> normalised(lags, 0.0);
    for (std::size_t lag = 0; lag < lags; ++lag) {
      const double energyRecorded = energy[std::min(lag + window, recordedLength)] - energy[lag];
      if (energyPlayed > 0 && energyRecorded > 1e-30)
        normalised[lag] =
            x.data[lag] / static_cast<double>(size) / std::sqrt(energyPlayed * energyRecorded);
    }
    return normalised;
  }

  const AnalysisOptions& options_;
  const PlayedSignal& played_;
  const RecordedQueue& queue_;
};

// The comparison of every recorded frame with the played one at the latency (silence outside
// it), block by block: what differs, what was lost, stray or summed, and the stretch a picture
// shows.
class Comparison {
 public:
  Comparison(const AnalysisOptions& options, const PlayedSignal& played, LoopbackAnalysis& result)
      : options_(options),
        played_(played),
        result_(result),
        expectSilence_(options.gainOut == 0.0f || options.gainIn == 0.0f) {}

  // kNoLag until the latency is known, and when no signal is expected back.
  void SetLag(std::size_t lag) { lag_ = lag; }
  // Every recorded frame before this one has been compared.
  std::size_t compared() const { return compared_; }
  bool anySound() const { return anySound_; }
  const AnalysisContext& context() const { return context_; }

  void Compare(std::size_t frame, const float* got, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(kBlockFrames, count - done);
      CompareBlock(frame + done, got + done * kChannels, n);
      Remember(frame + done, got + done * kChannels, n);
      done += n;
    }
    compared_ = frame + count;
  }

  // Once the latency is decided, unless a difference came first: the correlation around the
  // latency, and the stretch where the sound begins.
  void StartSoundContext(const std::vector<double>& correlation, std::size_t latency,
                         std::size_t firstSound, std::size_t firstComparable) {
    if (!options_.keepContext || contextForDifference_) return;
    const std::size_t from = latency > kCorrelationContext ? latency - kCorrelationContext : 0;
    const std::size_t to = std::min(correlation.size(), latency + kCorrelationContext + 1);
    context_.firstLag = from;
    if (from < to)
      context_.correlation.assign(correlation.begin() + static_cast<long>(from),
                                  correlation.begin() + static_cast<long>(to));
    const std::size_t sound = latency + firstSound;
    context_.firstFrame = std::max(sound > 128 ? sound - 128 : 0, firstComparable);
    contextEnd_ = context_.firstFrame + kContextFrames;
  }

 private:
  float ExpectedAt(std::size_t frame, std::size_t channel) const {
    if (expectSilence_ || lag_ == kNoLag || frame < lag_) return 0.0f;
    return Scaled(options_, played_.Sample(frame - lag_, channel));
  }

  // Whether a recorded frame is what two cycles written at one place leave: the expected frame
  // plus the one a quantum (a power of two of frames) before or after it, added as the device
  // adds two mixes.
  bool IsSummed(std::size_t frame, const float* got) const {
    if (expectSilence_ || lag_ == kNoLag || frame < lag_) return false;
    const std::size_t at = frame - lag_;
    for (std::size_t quantum = 1; quantum <= kLongestQuantum; quantum *= 2) {
      for (const std::size_t other : {at + quantum, at >= quantum ? at - quantum : kNoLag}) {
        if (other == kNoLag) continue;
        bool all = true, sounding = false;
        for (std::size_t c = 0; c < kChannels && all; ++c) {
          const float mine = played_.Sample(at, c) * options_.gainOut;
          const float theirs = played_.Sample(other, c) * options_.gainOut;
          sounding = sounding || theirs != 0.0f;
          all = got[c] == (mine + theirs) * options_.gainIn;
        }
        if (all && sounding) return true;
      }
    }
    return false;
  }

  // What the block should hold: the played frames behind it through the gains, zeros elsewhere.
  void ExpectedBlock(std::size_t frame, std::size_t count, float* expected) const {
    // Frames [begin, end) of the block have a played frame behind them; the rest expect zeros.
    const std::size_t lag = lag_;
    std::size_t begin = count, end = count;
    if (!expectSilence_ && lag != kNoLag && frame + count > lag) {
      const std::size_t firstPlayed = frame >= lag ? frame - lag : 0;
      const std::size_t from = std::max(firstPlayed, played_.base);
      const std::size_t to = std::min(frame + count - lag, played_.count);
      if (from < to) {
        begin = from + lag - frame;
        end = to + lag - frame;
      }
    }
    std::fill(expected, expected + begin * kChannels, 0.0f);
    std::fill(expected + end * kChannels, expected + count * kChannels, 0.0f);
    if (begin < end) {
      const float gainOut = options_.gainOut, gainIn = options_.gainIn;
      for (std::size_t at = begin; at < end;) {
        const auto p = played_.frames.Stretch(frame + at - lag, end - at);
        float* e = expected + at * kChannels;
        for (std::size_t i = 0; i < p.size(); ++i) {
          const float out = p[i] * gainOut;
          e[i] = out * gainIn;
        }
        at += p.size() / kChannels;
      }
    }
  }

  void CompareBlock(std::size_t frame, const float* got, std::size_t count) {
    float expected[kBlockFrames * kChannels];
    ExpectedBlock(frame, count, expected);
    // Branch-free, so that the common case (all equal) runs at memory speed.
    unsigned differ = 0, sound = 0;
    for (std::size_t i = 0; i < count * kChannels; ++i) {
      differ |= expected[i] != got[i];
      sound |= got[i] != 0.0f;
    }
    anySound_ = anySound_ || sound != 0;
    if (differ == 0)
      inDropout_ = false;
    else
      CountDifferences(frame, got, expected, count);
    CaptureContext(frame, got, expected, count);
  }

  void CountDifferences(std::size_t frame, const float* got, const float* expected,
                        std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const float* e = expected + i * kChannels;
      const float* g = got + i * kChannels;
      bool differs = false;
      for (std::size_t c = 0; c < kChannels; ++c) {
        const double error = std::fabs(double{g[c]} - double{e[c]});
        result_.largestError = std::max(result_.largestError, std::isnan(error) ? INFINITY : error);
        if (e[c] == g[c]) continue;
        if (!differs && !result_.firstDifference) {
          result_.firstDifference = FrameDifference{frame + i, c, e[c], g[c]};
          StartDifferenceContext(frame + i, got, expected, frame, i);
        }
        differs = true;
      }
      if (!differs) {
        inDropout_ = false;
        continue;
      }
      ++result_.differingFrames;
      if (FrameIsZero(e) && !FrameIsZero(g)) ++result_.strayFrames;
      const bool lost = !FrameIsZero(e) && FrameIsZero(g);
      if (lost) {
        ++result_.lostFrames;
        if (!inDropout_) ++result_.dropouts;
      }
      inDropout_ = lost;
      // Only where sound is expected: a frame that holds what a quantum before or after it was
      // played, where silence is due, is a late or early copy (what a player a cycle late
      // leaves past the end), stray sound rather than a sum.
      const bool summed = !FrameIsZero(e) && !lost && IsSummed(frame + i, g);
      if (summed) {
        ++result_.summedFrames;
        if (!inSum_) ++result_.summedRuns;
      }
      inSum_ = summed;
    }
  }

  // The last frames compared, by frame number modulo kContextBefore, for the context.
  void Remember(std::size_t frame, const float* got, std::size_t count) {
    if (!options_.keepContext) return;
    for (std::size_t i = count > kContextBefore ? count - kContextBefore : 0; i < count; ++i) {
      std::copy_n(got + i * kChannels, kChannels,
                  recent_.data() + ((frame + i) % kContextBefore) * kChannels);
    }
  }

  void CaptureContext(std::size_t frame, const float* got, const float* expected,
                      std::size_t count) {
    if (!options_.keepContext) return;
    const std::size_t begin =
        std::max(frame, context_.firstFrame + context_.recorded.size() / kChannels);
    const std::size_t end = std::min(frame + count, contextEnd_);
    for (std::size_t f = begin; f < end; ++f) {
      context_.recorded.insert(context_.recorded.end(), got + (f - frame) * kChannels,
                               got + (f - frame + 1) * kChannels);
      context_.expected.insert(context_.expected.end(), expected + (f - frame) * kChannels,
                               expected + (f - frame + 1) * kChannels);
    }
  }

  // From the first difference on, the context is the stretch around it: the frames before it
  // come from this block and from those remembered, their expected values are recomputed.
  void StartDifferenceContext(std::size_t at, const float* blockGot, const float* blockExpected,
                              std::size_t blockFrame, std::size_t index) {
    if (!options_.keepContext || contextForDifference_) return;
    contextForDifference_ = true;
    const std::size_t first = at > kContextBefore ? at - kContextBefore : 0;
    context_.firstFrame = first;
    context_.recorded.clear();
    context_.expected.clear();
    for (std::size_t f = first; f < blockFrame; ++f) {
      const float* g = recent_.data() + (f % kContextBefore) * kChannels;
      context_.recorded.insert(context_.recorded.end(), g, g + kChannels);
      for (std::size_t c = 0; c < kChannels; ++c) context_.expected.push_back(ExpectedAt(f, c));
    }
    for (std::size_t i = first > blockFrame ? first - blockFrame : 0; i < index; ++i) {
      context_.recorded.insert(context_.recorded.end(), blockGot + i * kChannels,
                               blockGot + (i + 1) * kChannels);
      context_.expected.insert(context_.expected.end(), blockExpected + i * kChannels,
                               blockExpected + (i + 1) * kChannels);
    }
    contextEnd_ = first + kContextFrames;
    // The rest of this block, from the difference on, is taken by CaptureContext.
  }

  const AnalysisOptions& options_;
  const PlayedSignal& played_;
  LoopbackAnalysis& result_;
  const bool expectSilence_;
  std::size_t lag_ = kNoLag;
  std::size_t compared_ = 0;
  bool inDropout_ = false, inSum_ = false, anySound_ = false;
  std::vector<float> recent_ = std::vector<float>(kContextBefore * kChannels);
  AnalysisContext context_;
  std::size_t contextEnd_ = 0;  // frames up to here still go into the context
  bool contextForDifference_ = false;
};

}  // namespace

// The two signals as they arrive: the latency searched for once both reach far enough, then
// every recorded frame compared as soon as its played one is known.
struct LoopbackAnalyser::State {
  explicit State(const AnalysisOptions& o)
      // Kept until the latency is known: the first sound, the longest lag and the window after
      // it; then the latency and the context behind the comparison; and the lead in front.
      : options(o),
        expectSilence(o.gainOut == 0.0f || o.gainIn == 0.0f),
        played(o.maxLag * 2 + kVerifyFrames + kContextFrames + o.lead),
        search(options, played, queue),
        comparison(options, played, result) {
    result.silent = true;
    queue.samples.reserve((o.maxLag + kVerifyFrames + kContextFrames) * kChannels);
  }

  const AnalysisOptions options;
  const bool expectSilence;
  PlayedSignal played;
  RecordedQueue queue;
  std::size_t recordedCount = 0;
  bool decided = false, finished = false;
  std::optional<std::size_t> latency;
  LoopbackAnalysis result;
  LatencySearch search;
  Comparison comparison;

  void AddPlayed(std::span<const float> frames) {
    // The sounding frames count only for a signal not found; once found they need no counting.
    played.Add(frames, !(decided && latency));
    Progress();
  }

  void AddRecorded(std::span<const float> frames) {
    const std::size_t count = frames.size() / kChannels;
    const std::size_t first = recordedCount;
    recordedCount += count;
    if (queue.Frames() == 0 && decided) {
      CompareDirectly(first, frames);
      return;
    }
    if (queue.Frames() == 0) {
      queue.samples.clear();
      queue.offset = 0;
      queue.base = first;
    }
    queue.samples.insert(queue.samples.end(), frames.begin(), frames.end());
    Progress();
  }

  // The common case while running: compare straight from the caller's block, queueing only what
  // cannot be compared yet.
  void CompareDirectly(std::size_t first, std::span<const float> frames) {
    const std::size_t count = frames.size() / kChannels;
    std::size_t n = 0;
    while (n < count && Comparable(first + n)) {
      std::size_t run = count - n;
      if (latency && !expectSilence && !finished) {
        const std::size_t until = played.count + *latency;
        run = std::min(run, until > first + n ? until - first - n : 0);
      }
      if (run == 0) break;
      comparison.Compare(first + n, frames.data() + n * kChannels, run);
      n += run;
    }
    queue.base = first + n;
    queue.samples.assign(frames.begin() + static_cast<long>(n * kChannels), frames.end());
    queue.offset = 0;
    TrimPlayed();
  }

  // Whether recorded frame r can be compared now, under the model as it stands.
  bool Comparable(std::size_t frame) const {
    if (finished || expectSilence) return true;
    if (!decided) return !played.firstSound && frame < played.count;  // silent at any lag
    return !latency || frame < *latency || frame - *latency < played.count;
  }

  // Compares as much of the queue as the model allows.
  void Drain() {
    while (queue.Frames() > 0 && Comparable(queue.base)) {
      std::size_t n = 1;
      const std::size_t limit = queue.Frames();
      if (finished || expectSilence || (decided && !latency)) {
        n = limit;
      } else if (decided) {
        const std::size_t until = played.count + *latency;
        n = std::min(limit, until > queue.base ? until - queue.base : limit);
      } else {
        n = std::min(limit, played.count - queue.base);
      }
      comparison.Compare(queue.base, queue.At(queue.base), n);
      queue.Drop(n);
    }
    TrimPlayed();
  }

  void TrimPlayed() {
    if (!decided || !played.firstSound) return;
    // What the comparison and the context may still ask for: nothing without a latency.
    std::size_t keep = played.count;
    const std::size_t compared = comparison.compared();
    if (latency && !expectSilence)
      keep = compared > *latency + kContextFrames ? compared - *latency - kContextFrames : 0;
    keep = std::min(keep, played.count);
    if (keep <= played.base) return;
    played.DropBefore(keep);
  }

  void Progress() {
    if (!decided && (expectSilence || finished || search.Ready(recordedCount))) Decide();
    Drain();
  }

  void Decide() {
    decided = true;
    LatencySearch::Found found;
    if (!expectSilence && played.firstSound) found = search.Run(finished);
    latency = found.latency;
    if (found.latency) result.latencySource = found.source;
    comparison.SetLag(latency.value_or(kNoLag));
    comparison.StartSoundContext(found.correlation, latency.value_or(0),
                                 played.firstSound.value_or(0), queue.base);
  }

  LoopbackAnalysis Finish() {
    finished = true;
    if (!decided) Decide();
    Drain();
    result.playedFrames = played.count;
    result.recordedFrames = recordedCount;
    result.latency = latency;
    result.silent = !comparison.anySound();
    if (latency && !expectSilence && played.count + *latency > recordedCount) {
      for (std::size_t frame = recordedCount - std::min(recordedCount, *latency);
           frame < played.count; ++frame) {
        if (frame < played.base) continue;
        if (Scaled(options, played.Sample(frame, 0)) != 0.0f ||
            Scaled(options, played.Sample(frame, 1)) != 0.0f)
          ++result.missingFrames;
      }
    }
    const bool soundExpected = !expectSilence && played.firstSound;
    if (soundExpected && !latency) {
      // Nothing of the signal was found: all of it is lost, one dropout per sounding run.
      result.lostFrames = played.soundingFrames;
      result.dropouts = played.soundingRuns;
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

void LoopbackAnalyser::AddRecorded(std::span<const float> frames) { state_->AddRecorded(frames); }

LoopbackAnalysis LoopbackAnalyser::Finish() { return state_->Finish(); }

const AnalysisContext& LoopbackAnalyser::context() const { return state_->comparison.context(); }

LoopbackAnalysis AnalyseLoopback(const std::vector<float>& played,
                                 const std::vector<float>& recorded, float gainOut, float gainIn,
                                 std::size_t maxLag) {
  LoopbackAnalyser analyser({gainOut, gainIn, maxLag, false});
  analyser.AddPlayed(played);
  analyser.AddRecorded(recorded);
  return analyser.Finish();
}

}  // namespace plugin_host
