// The git runner's children must start on the process's own memory in every test binary, the
// thread-sanitized one included (support/thread_sanitized_vfork.cpp): a full fork there copies the whole
// sanitized process for every git child, and the thread suite spent most of its time doing so.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace thread_sanitized_vfork_test {
namespace {

volatile int written_by_child = 0;

// Until it exits, the child runs on the parent's memory and stack: raw system calls only, nothing that a
// sanitizer follows.
__attribute__((noreturn, noinline, no_sanitize("address", "thread", "undefined"))) void write_and_exit() noexcept {
    written_by_child = 1;
    ::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

__attribute__((noinline)) pid_t start_child() {
    const pid_t pid = ::vfork();
    if (pid == 0) write_and_exit();
    return pid;
}

TEST(ThreadSanitizedVfork, TheChildSharesTheParentsMemoryUntilItExits) {
    written_by_child = 0;
    const pid_t pid = start_child();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A fork would have written the child's own copy and left this one unchanged.
    EXPECT_EQ(written_by_child, 1);
}

}  // namespace
}  // namespace thread_sanitized_vfork_test
