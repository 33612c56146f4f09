// Git questions asked side by side, ahead of the reading that needs their answers.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>

namespace quarvel::git {

// Asks git questions side by side: each runs on a thread of its own (each question carries the request it
// asks for, so that what it asks is kept for the request), and this returns when all are answered. A
// question that throws is dropped: questions asked this way are only asked ahead, and the reading that
// needs an answer asks again when none was kept. Each question is a git child that its thread only waits
// for, so a thread of its own (not a pool worker, which may be busy) lets the children start at once and
// the system share the cores among them.
void ask_side_by_side(std::span<const std::function<void()>> questions);
void ask_side_by_side(std::initializer_list<std::function<void()>> questions);

}  // namespace quarvel::git
