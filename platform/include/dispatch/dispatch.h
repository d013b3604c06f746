// The global concurrent dispatch queues, with the function-and-context forms of async and after.
#ifndef ZENTAVO_PLATFORM_DISPATCH_H
#define ZENTAVO_PLATFORM_DISPATCH_H

#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

// The functions throw nothing; in C++ that is part of their type, as the platform declares them.
#if defined(__cplusplus)
#define DISPATCH_NOTHROW noexcept
#else
#define DISPATCH_NOTHROW __attribute__((__nothrow__))
#endif

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef dispatch_queue_t dispatch_queue_global_t;
// uint64_t on the platform, which is unsigned long long there; so here too, whatever uint64_t is.
typedef unsigned long long dispatch_time_t;
typedef void (*dispatch_function_t)(void* context);

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)

#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull
#define NSEC_PER_USEC 1000ull

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

__attribute__((visibility("default"))) dispatch_queue_global_t dispatch_get_global_queue(
    intptr_t identifier, uintptr_t flags) DISPATCH_NOTHROW;
__attribute__((visibility("default"))) void dispatch_async_f(
    dispatch_queue_t queue, void* context, dispatch_function_t work) DISPATCH_NOTHROW;
__attribute__((visibility("default"))) void dispatch_after_f(
    dispatch_time_t when, dispatch_queue_t queue, void* context,
    dispatch_function_t work) DISPATCH_NOTHROW;
// A time delta nanoseconds after when (DISPATCH_TIME_NOW: now, on the monotonic clock).
__attribute__((visibility("default"))) dispatch_time_t dispatch_time(
    dispatch_time_t when, long long delta) DISPATCH_NOTHROW;

#if defined(__cplusplus)
}
#endif

#endif
