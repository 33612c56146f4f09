#include "hook/workers.hpp"

namespace quarvel::hook {

// The impact analysis behind a review is not part of this build yet: the worker answers with the
// pipeline's error tag, which the dispatcher turns into silence (and a retry on the next event).
void hook_review_worker(OneShot<ReviewReply>::Sender sender, std::string, std::string, ReviewTarget, bool) {
    sender.send(std::string_view("error:pipeline"));
}

void hook_search_worker(OneShot<SearchReply>::Sender sender, std::string) {
    sender.send(std::string_view("error:pipeline"));
}

}  // namespace quarvel::hook
