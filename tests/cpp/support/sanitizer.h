// ZORBET_ADDRESS_SANITIZER is 1 in builds under AddressSanitizer, by g++ or
// clang (g++ names it __SANITIZE_ADDRESS__, clang only __has_feature), else
// 0. Long sweeps take a sample there, since every call runs many times
// slower, and tests that replace the global allocator leave it to the
// sanitizer's own.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZORBET_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORBET_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ZORBET_ADDRESS_SANITIZER
#define ZORBET_ADDRESS_SANITIZER 0
#endif

// ZORBET_THREAD_SANITIZER is 1 in builds under ThreadSanitizer (`make tsan`),
// else 0. Its runtime brings its own allocator too.
#if defined(__SANITIZE_THREAD__)
#define ZORBET_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORBET_THREAD_SANITIZER 1
#endif
#endif
#ifndef ZORBET_THREAD_SANITIZER
#define ZORBET_THREAD_SANITIZER 0
#endif
