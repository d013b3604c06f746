// A broken invariant is a finding: report it and abort, so that libFuzzer keeps the input.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void __attribute__((format(printf, 1, 2)))
FuzzFailure(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fputs("fuzzer: invariant broken: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  std::abort();
}

#define FUZZ_CHECK(condition, ...)              \
  do {                                          \
    if (!(condition)) FuzzFailure(__VA_ARGS__); \
  } while (0)
