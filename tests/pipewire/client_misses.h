// What PipeWire's own players and recorders leave when their main loop misses a cycle. They fill
// and empty their buffers there, not on the graph's real-time thread, so a miss is no xrun of
// the graph and the device never sees it: a player that has no buffer ready gives the graph a
// quantum of silence and stays a quantum late; a recorder with no buffer free loses a quantum.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace pipewire_test {

// How many such misses make a recording out of what was played, latency frames later and scaled
// by gain: the recording is the played signal exactly but for whole quanta of silence put in
// (all after one as much later) and whole quanta left out (all after one as much earlier), at
// most maxMisses of them. Nothing when anything else differs: a wrong, summed or stray sample, a
// loss of part of a quantum, or more misses.
inline std::optional<unsigned> ClientMisses(const std::vector<float>& played,
                                            const std::vector<float>& recorded,
                                            std::size_t latency, std::size_t quantum, float gain,
                                            unsigned maxMisses = 4) {
  const auto frames = static_cast<std::ptrdiff_t>(recorded.size() / 2);
  const auto playedFrames = static_cast<std::ptrdiff_t>(played.size() / 2);
  const auto q = static_cast<std::ptrdiff_t>(quantum);
  // Whether recorded frames [from, from + count) hold the played frames lag before them.
  const auto matches = [&](std::ptrdiff_t from, std::ptrdiff_t count, std::ptrdiff_t lag) {
    for (std::ptrdiff_t f = from; f < std::min(from + count, frames); ++f) {
      for (std::ptrdiff_t c = 0; c < 2; ++c) {
        const std::ptrdiff_t p = f - lag;
        const float expected = p >= 0 && p < playedFrames ? played[p * 2 + c] * gain : 0.0f;
        if (recorded[f * 2 + c] != expected) return false;
      }
    }
    return true;
  };
  const auto silent = [&](std::ptrdiff_t from) {
    if (from + q > frames) return false;
    for (std::ptrdiff_t i = from * 2; i < (from + q) * 2; ++i)
      if (recorded[i] != 0.0f) return false;
    return true;
  };
  auto lag = static_cast<std::ptrdiff_t>(latency);
  unsigned misses = 0;
  for (std::ptrdiff_t f = 0; f < frames;) {
    if (matches(f, 1, lag)) {
      ++f;
      continue;
    }
    if (++misses > maxMisses) return std::nullopt;
    if (silent(f) && matches(f + q, q, lag + q)) {
      f += q;  // a player's miss
      lag += q;
      continue;
    }
    // A recorder's misses: one quantum or more lost at once.
    std::ptrdiff_t lost = 1;
    while (!matches(f, q, lag - lost * q)) {
      if (++misses > maxMisses) return std::nullopt;
      ++lost;
    }
    lag -= lost * q;
  }
  return misses;
}

}  // namespace pipewire_test
