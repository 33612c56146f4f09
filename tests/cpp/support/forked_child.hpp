// A piece of a test run in a forked child of the test process, with a time-out: the child ends with
// _exit(body()) (no exit handlers, no statics destroyed); a child still running at the time-out is killed
// and counted as hung.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quarvel::testing {

struct ForkedOutcome {
    bool forked = false;
    bool hung = false;
    int status = 0;  // waitpid's
    std::chrono::steady_clock::duration took{};  // from the call of fork (its handlers included) to the child's end

    [[nodiscard]] bool exited_zero() const noexcept {
        return forked && !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

inline ForkedOutcome run_forked(const std::function<int()>& body, std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        int code = 3;
        try {
            code = body();
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    ForkedOutcome out{.forked = true};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (::waitpid(pid, &out.status, WNOHANG) == pid) {
            out.took = std::chrono::steady_clock::now() - started;
            return out;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &out.status, 0);
            out.hung = true;
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace quarvel::testing
