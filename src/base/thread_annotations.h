// Clang's thread-safety annotations: which lock guards a field, which locks a
// function needs or takes. Clang checks them with -Wthread-safety
// (scripts/thread-safety-check); for other compilers they are empty.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void AddLocked() REQUIRES(mu_);
//
// Only base::Mutex (base/mutex.h) carries the capability: a std::mutex is
// unknown to the analysis.
#pragma once

#if defined(__clang__)
#define VP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VP_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VP_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VP_THREAD_ANNOTATION(no_thread_safety_analysis)
