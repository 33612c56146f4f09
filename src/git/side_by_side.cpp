#include "git/side_by_side.hpp"

#include <new>

#include "util/pool.hpp"

namespace quarvel::git {

void ask_side_by_side(std::span<const std::function<void()>> questions) {
    if (questions.empty()) return;
    if (questions.size() == 1) {
        try {
            questions.front()();
        } catch (...) {
        }
        return;
    }
    // Each question is a task of the pool, under the asking request's cancel state and environment; the
    // asking thread takes its own questions while it waits, and only them, so that the questions are asked
    // one after another when no worker is free and never wait behind other work.
    pool::isolate([&] {
        pool::TaskGroup group;
        for (const std::function<void()>& question : questions) {
            try {
                group.run([&question] {
                    try {
                        question();
                    } catch (...) {
                    }
                });
            } catch (const std::bad_alloc&) {
                // No room to hand it over: the questions not handed over are asked by the readings that need them.
                break;
            }
        }
        group.wait();
    });
}

void ask_side_by_side(std::initializer_list<std::function<void()>> questions) {
    ask_side_by_side(std::span<const std::function<void()>>(questions.begin(), questions.size()));
}

}  // namespace quarvel::git
