// Checks for leaks once every test has run, before the process begins to end. As the process ends, the
// pool's workers exit side by side with the check at exit, and the thread-local caches of a worker halfway
// through its exit (its tokenizer cache, its parsers) were now and then reported as leaked. Checked here,
// every worker is alive and idle, and what its thread-local caches hold is found through it; the check at
// exit then does not run again. A check still misses a thread now and then (one it could not stop); the
// caches a thread keeps are held by a process-wide list besides (util/thread_owned.hpp). Only in a tree
// built with the address sanitizer.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quarvel::testing_support {
namespace {

class LeakCheckAfterTheTests : public testing::EmptyTestEventListener {
public:
    void OnTestProgramEnd(const testing::UnitTest&) override {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_do_leak_check();
#endif
    }
};

// Registered before main (gtest_main) runs the tests.
[[maybe_unused]] const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new LeakCheckAfterTheTests);
    return true;
}();

}  // namespace
}  // namespace quarvel::testing_support
