// Clang's thread-safety attributes, so that the compiler checks which lock
// guards which field (clang -Wthread-safety). Under gcc they expand to
// nothing.
#ifndef PT_THREAD_ANNOTATIONS_H
#define PT_THREAD_ANNOTATIONS_H

#if defined(__clang__)
// Every macro below goes through this one, so each annotation becomes the clang attribute of the
// same name.
#define PT_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PT_THREAD_ATTRIBUTE(x)
#endif

// Marks a type as a lock; pt::mutex and pt::shared_mutex pass the name that clang's warnings print
// for it.
#define CAPABILITY(x) PT_THREAD_ATTRIBUTE(capability(x))
// Marks a holder that takes a lock in its constructor and gives it back in its destructor, as
// lock_guard and unique_lock do.
#define SCOPED_CAPABILITY PT_THREAD_ATTRIBUTE(scoped_lockable)
// GUARDED_BY guards the field itself; PT_GUARDED_BY guards what a pointer field points at.
#define GUARDED_BY(x) PT_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) PT_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) PT_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) PT_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define REQUIRES(...) PT_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PT_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// With no argument the lock is the object the method is called on, as in mutex::lock; with one,
// the named lock, as in lock_guard's constructor.
#define ACQUIRE(...) PT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PT_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PT_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PT_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) PT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PT_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // PT_THREAD_ANNOTATIONS_H
