// Reads a fuzzer input front to back as the fields of driver calls. Past the end every field reads
// as zero, so every input, however short, decodes into a valid sequence of calls; the front-to-back
// order keeps hand-made seeds easy to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : data_(data, size) {}

  bool empty() const { return position_ >= data_.size(); }

  void Bytes(void* out, std::size_t count) {
    auto* bytes = static_cast<uint8_t*>(out);
    std::size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
    std::size_t taken = count < available ? count : available;
    if (taken > 0) std::memcpy(bytes, data_.data() + position_, taken);
    if (taken < count) std::memset(bytes + taken, 0, count - taken);
    position_ += taken;
  }

  template <typename T>
  T Read() {
    T value;
    Bytes(&value, sizeof value);
    return value;
  }

  uint8_t Byte() { return Read<uint8_t>(); }
  uint32_t U32() { return Read<uint32_t>(); }
  uint64_t U64() { return Read<uint64_t>(); }

  // One of the values of a table, chosen by one byte.
  template <typename T, std::size_t N>
  T Pick(const T (&table)[N]) {
    return table[Byte() % N];
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t position_ = 0;
};

// Values that break arithmetic: signed zeros, the limits, denormals, NaN and the infinities.
inline constexpr double kAwkwardDoubles[] = {
    0.0,
    -0.0,
    0.5,
    -100.0,
    8000.0,
    8191.0,
    8191.75,
    8192.0,
    16384.0,
    -3072.0 / 8.0,
    1e300,
    -1e300,
    9007199254740992.0,     // 2^53
    9223372036854775808.0,  // 2^63
    -9223372036854775808.0,
    18446744073709551616.0,  // 2^64
    std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::max(),
    std::numeric_limits<double>::lowest(),
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::signaling_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    44100.0,
    48000.0,
    88200.0,
    96000.0,
    176400.0,
    192000.0,
    44100.5,
    -44100.0,
};

inline constexpr float kAwkwardFloats[] = {
    0.0f,
    -0.0f,
    0.5f,
    1.0f,
    1.5f,
    -1.0f,
    -6.0f,
    -63.9f,
    -64.0f,
    -70.0f,
    6.0f,
    0.00063095725f,
    1e38f,
    -1e38f,
    std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::max(),
    std::numeric_limits<float>::lowest(),
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::signaling_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
};

inline constexpr uint32_t kAwkwardUInt32s[] = {
    0,
    1,
    2,
    7,
    255,
    256,
    511,
    512,
    8191,
    8192,
    8193,
    65535,
    65536,
    65537,
    (1u << 29) - 1,
    1u << 29,
    (1u << 29) + 1,
    0x7FFFFFFF,
    0x80000000,
    0xFFFFFFFF,
};

// A double from the table, or (one time in four) any bit pattern at all.
inline double AwkwardDouble(FuzzInput& in) {
  uint8_t choice = in.Byte();
  if (choice % 4 == 3) return in.Read<double>();
  return kAwkwardDoubles[(choice / 4) % std::size(kAwkwardDoubles)];
}

inline float AwkwardFloat(FuzzInput& in) {
  uint8_t choice = in.Byte();
  if (choice % 4 == 3) return in.Read<float>();
  return kAwkwardFloats[(choice / 4) % std::size(kAwkwardFloats)];
}

inline uint32_t AwkwardUInt32(FuzzInput& in) {
  uint8_t choice = in.Byte();
  if (choice % 4 == 3) return in.U32();
  return kAwkwardUInt32s[(choice / 4) % std::size(kAwkwardUInt32s)];
}
