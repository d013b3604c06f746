#include "prefaulted_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace plugin_host {

// Not in large pages: where the kernel must compact memory to find one, faulting it in takes
// longer than the whole run.
PrefaultedBuffer::PrefaultedBuffer(std::size_t bytes) : bytes_(bytes) {
  if (bytes == 0) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mappingBytes_ = (bytes + page - 1) / page * page;
  void* mapping =
      ::mmap(nullptr, mappingBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  data_ = mapping;
  // One call that faults everything in where the kernel has it; else a write to every page.
#ifdef MADV_POPULATE_WRITE
  if (::madvise(data_, mappingBytes_, MADV_POPULATE_WRITE) == 0) return;
#endif
  for (std::size_t at = 0; at < mappingBytes_; at += page)
    static_cast<volatile char*>(data_)[at] = 0;
}

PrefaultedBuffer::~PrefaultedBuffer() {
  if (data_ != nullptr) ::munmap(data_, mappingBytes_);
}

PrefaultedBuffer::PrefaultedBuffer(PrefaultedBuffer&& other) noexcept { *this = std::move(other); }

PrefaultedBuffer& PrefaultedBuffer::operator=(PrefaultedBuffer&& other) noexcept {
  if (this == &other) return *this;
  if (data_ != nullptr) ::munmap(data_, mappingBytes_);
  data_ = std::exchange(other.data_, nullptr);
  mappingBytes_ = std::exchange(other.mappingBytes_, 0);
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

}  // namespace plugin_host
