// How the change-set steps treat a git command that ran out of time or was cancelled: with a stop token
// the step records why it stopped and goes on with less; without one the failure ends the step.
#pragma once

#include "git/error.hpp"
#include "util/stop_token.hpp"

namespace quarvel {

// True when `error` is a git time-out or cancellation and `context` is given; then "deadline" (time-out) or
// "cancelled" has been recorded in it and the caller goes on as if git had answered with nothing.
[[nodiscard]] inline bool absorb_git_interruption(StopToken* context, const git::GitError& error) {
    if (!context) return false;
    switch (error.kind()) {
        case git::GitErrorKind::Timeout:
            record_limit_reason(*context, LimitReason::Deadline);
            return true;
        case git::GitErrorKind::Cancelled:
            record_limit_reason(*context, LimitReason::Cancelled);
            return true;
        default:
            return false;
    }
}

}  // namespace quarvel
