#include "util/engine_thread.hpp"

namespace quarvel {

namespace {
// Any of the engine's thread-local variables: the first use on a thread makes all of them.
thread_local volatile bool t_made = false;
}  // namespace

void make_thread_locals() noexcept {
    t_made = true;
    // The count is read into a volatile so that the call, which the library declares pure, is made.
    [[maybe_unused]] const volatile int throws_in_flight = std::uncaught_exceptions();
}

}  // namespace quarvel
