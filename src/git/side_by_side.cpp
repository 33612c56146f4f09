#include "git/side_by_side.hpp"

#include <thread>
#include <vector>

#include "util/pool.hpp"

namespace quarvel::git {

void ask_side_by_side(std::span<const std::function<void()>> questions) {
    // The questions run on threads of their own, under the asking request's cancel state and environment.
    // Joined on every way out: a thread that cannot be started (no memory for its stack) leaves those started
    // before it to be waited for.
    const TaskEnv env = TaskEnv::capture();
    std::vector<std::jthread> threads;
    threads.reserve(questions.size());
    for (const std::function<void()>& question : questions) {
        threads.emplace_back([&env, &question] {
            TaskEnvScope scope(env);
            try {
                question();
            } catch (...) {
            }
        });
    }
    for (std::jthread& t : threads) t.join();
}

void ask_side_by_side(std::initializer_list<std::function<void()>> questions) {
    ask_side_by_side(std::span<const std::function<void()>>(questions.begin(), questions.size()));
}

}  // namespace quarvel::git
