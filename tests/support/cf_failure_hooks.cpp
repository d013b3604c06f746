/*
 * Each fault is a one-shot flag shared between a test and a link-time wrapper: the test arms it,
 * and the next wrapped call takes it and returns null. With the flag clear, a call goes on to
 * CoreFoundation.
 */
#include "cf_failure_hooks.h"

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdarg>

namespace {

std::atomic<bool> failNextUUID{false};
std::atomic<bool> failNextFormat{false};

}  // namespace

void FailNextUUIDCreation() { failNextUUID.store(true); }
void FailNextStringFormat() { failNextFormat.store(true); }

extern "C" {
CFUUIDRef __real_CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);

CFUUIDRef __wrap_CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes) {
  // Reading and clearing in one atomic step means that one arming fails one call, even with
  // several threads creating at once.
  if (failNextUUID.exchange(false)) return nullptr;
  return __real_CFUUIDCreateFromUUIDBytes(alloc, bytes);
}

// The variadic original cannot be forwarded to; its va_list form does the same work.
CFStringRef __wrap_CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                            CFStringRef format, ...) {
  if (failNextFormat.exchange(false)) return nullptr;
  va_list arguments;
  va_start(arguments, format);
  CFStringRef string =
      CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, arguments);
  va_end(arguments);
  return string;
}
}
