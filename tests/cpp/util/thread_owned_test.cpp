#include "util/thread_owned.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_test_support.hpp"
#include "util/regex.hpp"
#include "util/tokenizer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quarvel::util {
namespace {

TEST(ThreadOwned, EachThreadMakesItsOwnOnceAndKeepsIt) {
    thread_local ThreadOwned<std::vector<int>> mine;
    std::vector<int>& here = mine.get();
    here.push_back(7);
    EXPECT_EQ(&mine.get(), &here);
    const std::vector<int>* there = nullptr;
    size_t there_size = 1;
    std::thread([&] {
        there = &mine.get();
        there_size = mine.get().size();
    }).join();
    EXPECT_NE(there, &here);
    EXPECT_EQ(there_size, 0u);
    EXPECT_EQ(mine.get(), std::vector<int>{7});
}

#if defined(__SANITIZE_ADDRESS__)
// Runs only as the child of the test below, whose leak checker reads no thread's own storage (as for a
// thread it could not stop): a thread that counted tokens and matched patterns, and keeps its tables for
// the next call, leaks nothing while it waits. Ends the process with the check's answer.
TEST(ThreadOwnedChild, AThreadsTablesAreHeldWhileItLives) {
    if (!std::getenv("QV_THREAD_OWNED_CHILD")) GTEST_SKIP() << "helper process only";
    std::atomic<bool> ready{false}, done{false};
    std::thread worker([&] {
        (void)count_tokens_o200k("int main() { return count_tokens(\"the text\"); }\n");
        Regex word(R"(\w+)");
        (void)word.find_all("one two three");
        thread_local ThreadOwned<std::string> own;
        own.get().assign(200, 'x');
        ready.store(true);
        while (!done.load()) std::this_thread::yield();
    });
    while (!ready.load()) std::this_thread::yield();
    const int leaked = __lsan_do_recoverable_leak_check();
    done.store(true);
    worker.join();
    std::_Exit(leaked == 0 ? 0 : 3);
}

TEST(ThreadOwned, ALeakCheckThatMissesAThreadFindsWhatTheThreadKeeps) {
    git::testing::TempDir dir;
    // What glibc (its loader's and its list of a thread's thread-local destructors) and the test framework
    // hold through a thread's storage alone is not what is checked here.
    git::testing::write_file(dir.path() / "supp",
                             "leak:__cxa_thread_atexit_impl\nleak:_dlerror_run\nleak:add_to_global_resize\n"
                             "leak:_dl_exception_create\nleak:testing::internal::ThreadLocal\n");
    git::testing::sh(dir.path(), "QV_THREAD_OWNED_CHILD=1 LSAN_OPTIONS=use_tls=0:suppressions=supp " +
                                     git::testing::this_program_running(
                                         "ThreadOwnedChild.AThreadsTablesAreHeldWhileItLives"));
}
#endif

}  // namespace
}  // namespace quarvel::util
