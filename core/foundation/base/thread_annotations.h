// Lock annotations that clang's -Wthread-safety checks: which mutex guards a field, which locks a
// function takes, releases or needs held. Other compilers see nothing.
#ifndef QV_CORE_FOUNDATION_BASE_THREAD_ANNOTATIONS_H_
#define QV_CORE_FOUNDATION_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// On a lock type.
#define CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
// On a holder that takes a lock in its constructor and releases it in its destructor.
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// On a field: read or written only with the named mutex held.
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is touched only with the named mutex held.
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller holds the named mutexes.
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller holds the named locks at least for reading.
#define REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold the named mutexes (the function takes them).
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function returning a reference to a mutex.
#define LOCK_RETURNED(x) QV_THREAD_ANNOTATION(lock_returned(x))
// On a function whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QV_CORE_FOUNDATION_BASE_THREAD_ANNOTATIONS_H_
