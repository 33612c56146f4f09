// Requests for tests that call the engine's stages directly: each hands the stages a stop token and the
// request's services, as what starts a request does.
#pragma once

#include <memory>
#include <utility>

#include "git/runner.hpp"
#include "util/request_services.hpp"

namespace quarvel::test_requests {

// A request of its own as the GitRun of one call (what it keeps dies with the call), or of several: its
// git children may each run DEFAULT_GIT_TIMEOUT_SECS, nothing else is bounded.
struct OwnGit {
    RequestPtr request = git_request(DEFAULT_GIT_TIMEOUT_SECS);

    operator git::GitRun() const { return git::GitRun{request->stop, request->services}; }  // NOLINT
    [[nodiscard]] StopToken& stop() const { return request->stop; }
    [[nodiscard]] RequestServices& services() const { return request->services; }
};
[[nodiscard]] inline OwnGit own_git() { return {}; }

// The request of the stages a test drives outside any request of its own: it never stops (no deadline, no
// limit, never cancelled) and reads the working tree.
[[nodiscard]] inline Request& outside_request() {
    static Request request(ResourceLimits::unlimited(), StopBounds{}, nullptr);
    return request;
}
[[nodiscard]] inline StopToken& never_stops() { return outside_request().stop; }
[[nodiscard]] inline git::GitRun working_tree() {
    return git::GitRun{outside_request().stop, outside_request().services};
}

// The GitRun of a request the test keeps.
[[nodiscard]] inline git::GitRun git_of(Request& request) { return git::GitRun{request.stop, request.services}; }

}  // namespace quarvel::test_requests
