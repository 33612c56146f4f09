// Function-local statics across a fork of the host. The C++ runtime marks a static whose initialisation a
// thread has begun, and makes every other thread that reaches it wait for the end. A host may fork while a
// thread of the engine is inside such an initialisation (a pattern compiled on first use, a cache made on
// first use): in the child that thread is gone and the mark stays, so the child's first thread to reach the
// static would wait for ever.
//
// The engine's own code therefore uses the guard functions defined in static_guard.cpp in place of the
// runtime's. They are hidden in the engine's binary: the host and the other libraries it loads keep the
// runtime's. Within one process they keep the runtime's contract (one initialisation, every other thread
// waits for it, a throw leaves the static to the next thread). In a forked child, an initialisation that a
// thread of an ancestor process had begun counts as not begun: the child initialises the static afresh over
// what that thread had built of it.
#pragma once

#include <cstdint>

namespace quarvel::util {

// Called first thing in a forked child (before any other code of the engine runs there): the guards' own
// lock and waiting list are made new, since a thread of the parent may have held or waited on them, and
// the process counts one more fork.
void reset_static_guards_in_child() noexcept;

// How many forks lie between the first process that loaded the engine and this one: 0 there, one more in
// each forked child (counted by reset_static_guards_in_child).
[[nodiscard]] uint32_t forks_since_first_process() noexcept;

}  // namespace quarvel::util
