// Git questions asked side by side, ahead of the reading that needs their answers.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>

namespace quarvel::git {

// Asks git questions side by side: each is a task of the work pool (each question carries the request it
// asks for, so that what it asks is kept for the request), and this returns when all are answered. A
// question that throws is dropped: questions asked this way are only asked ahead, and the reading that
// needs an answer asks again when none was kept. No thread is started for them: a thread started while the
// process is short of memory cannot even be given its thread-local data, and the C library then ends the
// process. The calling thread asks its questions too, so they are asked one after another when the pool is
// busy.
void ask_side_by_side(std::span<const std::function<void()>> questions);
void ask_side_by_side(std::initializer_list<std::function<void()>> questions);

}  // namespace quarvel::git
