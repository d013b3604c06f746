// Memory for the loopback job's streams: mapped and faulted in once, before the run, and given
// back only when the buffer goes, so that the run itself takes no page faults and no unmapping
// (with its TLB shoot-downs on every thread) for them.
#pragma once

#include <cstddef>

namespace plugin_host {

class PrefaultedBuffer {
 public:
  PrefaultedBuffer() = default;
  explicit PrefaultedBuffer(std::size_t bytes);
  ~PrefaultedBuffer();
  PrefaultedBuffer(PrefaultedBuffer&& other) noexcept;
  PrefaultedBuffer& operator=(PrefaultedBuffer&& other) noexcept;
  PrefaultedBuffer(const PrefaultedBuffer&) = delete;
  PrefaultedBuffer& operator=(const PrefaultedBuffer&) = delete;

  // Zeros at first.
  void* data() const { return data_; }
  std::size_t size() const { return bytes_; }

 private:
  void* data_ = nullptr;
  std::size_t mappingBytes_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace plugin_host
