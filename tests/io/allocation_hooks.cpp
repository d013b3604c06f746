/*
 * Counts allocations in one atomic counter and can make a single calloc fail on request. Each
 * wrapper counts first, then forwards to its __real_ twin, which the linker binds to the C
 * library's function. Operator new calls the __real_ functions directly, so one C++ allocation
 * counts once, not twice.
 */
#include "allocation_hooks.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Relaxed order is enough for both atomics: they may be touched from several threads, but no other
// data is published through them.
std::atomic<std::size_t> allocationCount{0};
std::atomic<bool> failNextCalloc{false};

void Count() { allocationCount.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::size_t AllocationCount() { return allocationCount.load(std::memory_order_relaxed); }
void ResetAllocationCount() { allocationCount.store(0, std::memory_order_relaxed); }
void FailNextCalloc() { failNextCalloc.store(true, std::memory_order_relaxed); }

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* pointer, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
int __real_posix_memalign(void** out, std::size_t alignment, std::size_t size);

void* __wrap_malloc(std::size_t size) {
  Count();
  return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  Count();
  // The exchange reads and clears the request in one step, so exactly one calloc fails even if two
  // threads race. The failed call has already been counted.
  if (failNextCalloc.exchange(false, std::memory_order_relaxed)) return nullptr;
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, std::size_t size) {
  Count();
  return __real_realloc(pointer, size);
}
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  Count();
  return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  Count();
  return __real_posix_memalign(out, alignment, size);
}
}

void* operator new(std::size_t size) {
  Count();
  // A request for zero bytes must still yield a unique non-null pointer, so it asks for one byte.
  if (void* pointer = __real_malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  Count();
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc may require: 100 bytes at 64 become
  // 163 / 64 * 64 = 128. Zero stays zero and is replaced by one full alignment unit below.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* pointer = __real_aligned_alloc(align, rounded == 0 ? align : rounded)) return pointer;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
