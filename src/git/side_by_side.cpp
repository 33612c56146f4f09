/*
 * Runs a lone question directly and hands two or more to the fibers to take turns.
 */
#include "git/side_by_side.hpp"

#include "util/fibers.hpp"

namespace quarvel::git {

void ask_side_by_side(std::span<const std::function<void()>> questions) {
    if (questions.empty()) return;
    if (questions.size() == 1) {
        // Dropped here because this path bypasses the fibers; even an empty function's
        // bad_function_call ends here.
        try {
            questions.front()();
        } catch (...) {
        }
        return;
    }
    fibers::run_taking_turns(questions);
}

void ask_side_by_side(std::initializer_list<std::function<void()>> questions) {
    // The list's array outlives this blocking call, so the span stays valid.
    ask_side_by_side(std::span<const std::function<void()>>(questions.begin(), questions.size()));
}

}  // namespace quarvel::git
