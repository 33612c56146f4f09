// Which tests run work on other threads. The thread-sanitized tree builds only the test files listed in
// tests/cpp/threaded_tests.txt; threaded_check.cpp fails, in every other build, each test outside that
// list whose thread starts a thread or hands work to the pool, so no threaded test escapes the sanitizer.
#pragma once

#include <cstdint>

namespace quarvel::testing_support {

// Threads started by the calling thread since the process began (every pthread_create, whether from the
// engine, a test, the C++ library or oneTBB).
[[nodiscard]] uint64_t threads_started_here();

// Threads started plus pool hand-offs by the calling thread: what the check compares before and after a test.
[[nodiscard]] uint64_t work_handed_off_here();

}  // namespace quarvel::testing_support
