// Lock annotations the compiler checks. Under Clang with -Wthread-safety a
// member marked GUARDED_BY(mu) may be touched only with `mu` held, and a
// function marked REQUIRES(mu) only called with it held; elsewhere these
// expand to nothing. The locks themselves are the annotated wrappers of
// base/mutex.h: libstdc++'s mutexes carry no capability attributes.
//
// Names follow Clang's documentation of the analysis, so that its
// explanations read directly.
#pragma once

#if defined(__clang__)
#define ZORBET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORBET_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZORBET_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZORBET_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZORBET_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZORBET_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZORBET_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZORBET_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZORBET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZORBET_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZORBET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZORBET_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZORBET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZORBET_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZORBET_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZORBET_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZORBET_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZORBET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZORBET_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ZORBET_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) ZORBET_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZORBET_THREAD_ANNOTATION(no_thread_safety_analysis)
