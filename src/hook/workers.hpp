#pragma once
// The hook's two worker threads: the impact review of a change, and the per-symbol impact texts behind a
// search hint. Each sends exactly one reply over its channel; the dispatcher waits for it only until the
// event's budget ends.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "hook/channel.hpp"
#include "hook/git_classify.hpp"

namespace quarvel::hook {

struct ReviewText {
    std::string text;    // the context text for the agent
    std::string record;  // the header line of the review, stored as the review record
    bool partial = false;
};
using ReviewReply = std::variant<ReviewText, std::string_view>;  // or an error tag

struct SearchTexts {
    std::map<std::string, std::string> texts;  // symbol -> what references it
    std::set<std::string> layout_only;         // symbols edited only in comments, formatting or position
    bool partial = false;
};
using SearchReply = std::variant<SearchTexts, std::string_view>;  // or an error tag

using ReviewWorker = std::function<void(OneShot<ReviewReply>::Sender, std::string root, std::string range,
                                        ReviewTarget target, bool is_post)>;
using SearchWorker = std::function<void(OneShot<SearchReply>::Sender, std::string root)>;

void hook_review_worker(OneShot<ReviewReply>::Sender sender, std::string root, std::string range, ReviewTarget target,
                        bool is_post);
void hook_search_worker(OneShot<SearchReply>::Sender sender, std::string root);

// The opening sentence of a review for its target and event kind.
[[nodiscard]] std::string review_opening_sentence(const ReviewTarget& target, bool is_post);
// The symbol of a layout-only entry "{path}::{symbol} ({lines})"; none for other shapes.
[[nodiscard]] std::optional<std::string> layout_only_symbol(std::string_view entry);

}  // namespace quarvel::hook
