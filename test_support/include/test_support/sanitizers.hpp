// What a sanitizer in this build changes in the processes the tests measure. The programs the
// tests start are built with the same flags as the tests, so what the compiler says here holds
// for them too: GCC defines __SANITIZE_ADDRESS__, __SANITIZE_HWADDRESS__ and __SANITIZE_THREAD__,
// Clang answers __has_feature.
#pragma once

namespace test_support {

#if defined(__has_feature)
#define QM_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define QM_TEST_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_THREAD__) || QM_TEST_HAS_FEATURE(thread_sanitizer)
#define QM_TEST_THREAD_SANITIZER 1
#else
#define QM_TEST_THREAD_SANITIZER 0
#endif

// The sanitizer replaces the allocator: it keeps freed memory in quarantine and adds shadow memory
// of its own, so a process's resident memory says nothing about what the program holds.
inline constexpr bool kSanitizerAllocator =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_HWADDRESS__) || QM_TEST_THREAD_SANITIZER || \
    QM_TEST_HAS_FEATURE(address_sanitizer) || QM_TEST_HAS_FEATURE(hwaddress_sanitizer) ||         \
    QM_TEST_HAS_FEATURE(memory_sanitizer)
    true;
#else
    false;
#endif

// Threads the sanitizer's runtime runs in a process beside the program's own: ThreadSanitizer
// starts one in the background when the program starts its first thread.
inline constexpr int kSanitizerThreads = QM_TEST_THREAD_SANITIZER ? 1 : 0;

#undef QM_TEST_THREAD_SANITIZER
#undef QM_TEST_HAS_FEATURE

}  // namespace test_support
