// Git questions asked side by side, ahead of the reading that needs their answers.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>

namespace quarvel::git {

// Asks git questions side by side and returns when all are answered. The questions take turns on the asking
// thread (util/fibers.hpp): their children are started together, and the thread waits for all of them in one
// poll over every child's pipes and process descriptor, each child under its request's deadline and cancel
// flag, running a question on as soon as its child has answered. No thread is started and no worker of the
// pool is held for them (a thread started while the process is short of memory cannot even be given its
// thread-local data, and a worker that waits for a child is one the request's other work cannot have).
// Questions asked from a question join the others. A question that throws is dropped: questions asked this
// way are only asked ahead, and the reading that needs an answer asks again when none was kept.
void ask_side_by_side(std::span<const std::function<void()>> questions);
void ask_side_by_side(std::initializer_list<std::function<void()>> questions);

}  // namespace quarvel::git
