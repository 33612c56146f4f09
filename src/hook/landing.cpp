/*
 * Works out which commits a finished git command has landed by comparing a repository's HEAD and
 * remote refs before and after it. capture_before_state takes both pictures; the serialize and
 * parse functions carry the first one between calls as JSON. find_landed_change reads that stored
 * list, captures each repository again and looks for pushed refs first, then for a moved HEAD. The
 * ref's or HEAD's reflog tells how it moved, so a fetch or checkout does not count as landing. The
 * resulting range goes to build_review_job, and the first repository with a landed change ends the
 * search.
 */
#include "hook/landing.hpp"

#include <boost/json/parse.hpp>

#include "git/range.hpp"
#include "git/runner.hpp"
#include "hook/snapshot.hpp"
#include "hook/state.hpp"
#include "util/json.hpp"
#include "util/lines.hpp"
#include "util/types.hpp"

namespace quarvel::hook {
namespace {

// The range is "base..tip". The label views a string literal, so it may outlive this object, and
// other_refs counts the pushed refs besides the one reviewed.
struct Landed {
    std::string range;
    std::string_view label;
    uint64_t other_refs = 0;
};

// A ref counts as pushed when it is new or holds another id than before, and its newest reflog
// entry says a push moved it. The second test rules out refs moved by a fetch.
bool pushed(const git::GitRun& git, const std::pair<std::string, std::string>& ref, const Before& before, std::string_view root) {
    for (const auto& [name, id] : before.remotes) {
        if (name == ref.first && id == ref.second) return false;
    }
    // The name is checked before it is handed to git as an argument.
    if (!git::validate_revision(ref.first).ok()) return false;
    const auto subject = git_output_trimmed(git, root, {"reflog", "-1", "--format=%gs", "--end-of-options", ref.first});
    return subject && subject->size() >= 14 && subject->starts_with("update by push");
}

// The remote refs a push updated, in the current listing's order.
std::vector<const std::pair<std::string, std::string>*> pushed_refs(const git::GitRun& git, const Before& b, const Before& current) {
    // The pointers refer into `current`, which has to outlive the list.
    std::vector<const std::pair<std::string, std::string>*> refs;
    for (const auto& ref : current.remotes) {
        if (pushed(git, ref, b, b.root)) refs.push_back(&ref);
    }
    return refs;
}

// The range of the first pushed ref; none when no base can be found for it.
std::optional<Landed> landed_by_push(const git::GitRun& git, const Before& b,
                                     const std::vector<const std::pair<std::string, std::string>*>& refs) {
    // The caller passes a list with at least one ref. The base is sought in order: the ref's
    // previous reflog value, the id recorded before the command, then a merge base with a main
    // branch of the same remote.
    const auto& [name, id] = *refs.front();
    std::optional<std::string> base = verify_revision(git, b.root, name + "@{1}");
    if (!base) {
        for (const auto& [old_name, old_id] : b.remotes) {
            if (old_name == name) {
                base = old_id;
                break;
            }
        }
    }
    // A branch pushed for the first time has no earlier value. The prefix is 13 characters long,
    // so "refs/remotes/origin/topic" leaves "origin/topic" and the remote "origin".
    if (!base && name.starts_with("refs/remotes/")) {
        const std::string_view rest = std::string_view(name).substr(13);
        const std::string remote(rest.substr(0, rest.find('/')));
        if (!remote.empty()) {
            for (std::string_view branch : {"HEAD", "main", "master"}) {
                const std::string candidate = "refs/remotes/" + remote + "/" + std::string(branch);
                // The pushed ref itself is skipped, since its merge base with its own tip would be
                // that tip and the range would be empty.
                if (candidate == name || !git::resolve_commit(git, b.root, candidate)) continue;
                if (git::validate_revision(id).ok()) {
                    base = git_output_trimmed(git, b.root, {"merge-base", "--end-of-options", candidate, id});
                }
                // Only the first candidate that resolves is used, even when it yields no merge
                // base.
                break;
            }
        }
    }
    if (!base) return std::nullopt;
    // With three pushed refs, the first is reviewed and other_refs is 2.
    return Landed{*base + ".." + id, "push", refs.size() - 1};
}

// Gives old..new only when the old HEAD is an ancestor of the new one, so a rewritten history has
// no range here. On a branch that was unborn the range starts at the empty tree and covers
// everything.
std::optional<std::string> ancestry_range(const git::GitRun& git, const Before& b, const std::string& head) {
    if (b.head.empty()) return git::empty_tree_id(git, b.root) + ".." + head;
    if (!git::validate_revision(b.head).ok() || !git::validate_revision(head).ok()) return std::nullopt;
    if (!git::run_git(git, b.root, {"merge-base", "--is-ancestor", "--end-of-options", b.head, head})) return std::nullopt;
    return b.head + ".." + head;
}

// Decides from the newest HEAD reflog subject, and only if HEAD moved to a commit. Actions not
// listed, such as a checkout, reset or pull, land nothing.
std::optional<Landed> landed_by_head_move(const git::GitRun& git, const Before& b, const Before& current) {
    if (current.head.empty() || current.head == b.head) return std::nullopt;
    const auto subject = git_output_trimmed(git, b.root, {"reflog", "-1", "--format=%gs", "HEAD"});
    if (!subject) return std::nullopt;
    // The action is the text before the first colon: "commit (amend): Fix typo" gives "commit
    // (amend)". Without a colon it is the whole subject.
    const std::string_view action = std::string_view(*subject).substr(0, subject->find(':'));
    auto with_ancestry = [&](std::string_view label) -> std::optional<Landed> {
        auto range = ancestry_range(git, b, current.head);
        if (!range) return std::nullopt;
        return Landed{std::move(*range), label, 0};
    };
    if (action == "commit" || action == "commit (merge)") return with_ancestry("commit");
    if (action == "revert") return with_ancestry("revert");
    if (action == "cherry-pick") return with_ancestry("cherry-pick");
    if (action == "commit (amend)") {
        // An amended commit replaces the old HEAD, which is then no ancestor, so the range starts
        // at the parent instead. An amended first commit has no parent and is measured from the
        // empty tree.
        const std::string base = verify_revision(git, b.root, "HEAD~1").value_or(git::empty_tree_id(git, b.root));
        return Landed{base + ".." + current.head, "commit", 0};
    }
    if (action == "commit (initial)") return Landed{git::empty_tree_id(git, b.root) + ".." + current.head, "commit", 0};
    if (action.starts_with("merge ")) {
        // A fast-forward that ends exactly at the upstream only brought in commits that were
        // already there.
        if (subject->find("Fast-forward") != std::string::npos &&
            git::resolve_commit(git, b.root, "@{upstream}") == current.head) {
            return std::nullopt;
        }
        return with_ancestry("merge");
    }
    return std::nullopt;
}

}  // namespace

std::optional<Before> capture_before_state(const git::GitRun& git, std::string_view directory) {
    Before b;
    b.root = std::string(directory);
    auto head = git::run_git(git, directory, {"rev-parse", "--verify", "--quiet", "HEAD"});
    if (head) {
        // When the command itself fails, HEAD names no commit and head stays empty; another kind
        // of error gives no state at all.
        b.head = std::string(trim_unicode_white_space(*head));
    } else if (head.error().kind() != ErrorKind::CommandFailed) {
        return std::nullopt;
    }
    // The format prints an empty line for a symbolic ref such as origin/HEAD. The loop drops it
    // for want of a space, so only refs with an id of their own are compared.
    const auto listing = git_output_trimmed(
        git, directory, {"for-each-ref", "--format=%(if)%(symref)%(then)%(else)%(refname) %(objectname)%(end)", "refs/remotes"});
    if (listing) {
        for (std::string_view line : util::split_lines(*listing)) {
            const size_t sp = line.find(' ');
            if (sp == std::string_view::npos) continue;
            b.remotes.emplace_back(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
        }
    }
    return b;
}

std::optional<std::string> serialize_before_list(const std::vector<Before>& befores) {
    std::string out;
    {
        json::ArrayWriter list(out);
        for (const Before& b : befores) {
            // One such root drops the whole list, not just its entry.
            if (!is_valid_utf8(b.root)) return std::nullopt;
            json::ObjectWriter o(list.item());
            o.text("root", b.root);
            o.text("head", b.head);
            json::ArrayWriter remotes(o.key("remotes"));
            for (const auto& remote : b.remotes) {
                json::ArrayWriter pair(remotes.item());
                json::append_string(pair.item(), remote.first);
                json::append_string(pair.item(), remote.second);
            }
        }
    }
    return out;
}

// All or nothing: one entry of the wrong shape rejects the text. Additional keys are ignored, and
// an empty array gives an empty list.
std::optional<std::vector<Before>> parse_before_list(std::string_view text) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_array()) return std::nullopt;
    std::vector<Before> out;
    for (const auto& item : v.get_array()) {
        const auto* obj = item.if_object();
        if (obj == nullptr) return std::nullopt;
        const auto* root = obj->if_contains("root");
        const auto* head = obj->if_contains("head");
        const auto* remotes = obj->if_contains("remotes");
        if (!root || !root->is_string() || !head || !head->is_string() || !remotes || !remotes->is_array()) {
            return std::nullopt;
        }
        Before b{std::string(root->get_string()), std::string(head->get_string()), {}};
        for (const auto& pair : remotes->get_array()) {
            const auto* arr = pair.if_array();
            if (!arr || arr->size() != 2 || !(*arr)[0].is_string() || !(*arr)[1].is_string()) return std::nullopt;
            b.remotes.emplace_back(std::string((*arr)[0].get_string()), std::string((*arr)[1].get_string()));
        }
        out.push_back(std::move(b));
    }
    return out;
}

JobOrTag find_landed_change(const git::GitRun& git, std::string_view command, HookOutcome& outcome) {
    // The record is found only under the same command text and session id it was stored with.
    const std::string name = state_key(command, outcome.session_id);
    const auto text = read_fresh_state_file(name, STATE_FRESH_SECS);
    if (!text) return std::string_view("no-record");
    const auto befores = parse_before_list(*text);
    if (!befores) return std::string_view("no-record");
    // Removed before git is asked, so a readable record serves one call, whatever the comparison
    // finds.
    remove_state_file(name);
    for (const Before& b : *befores) {
        const auto current = capture_before_state(git, b.root);
        if (!current) continue;
        const auto refs = pushed_refs(git, b, *current);
        // A push takes precedence over a HEAD move, so a line that commits and then pushes is
        // reviewed as the push.
        std::optional<Landed> landed = refs.empty() ? landed_by_head_move(git, b, *current) : landed_by_push(git, b, refs);
        if (!landed) continue;
        outcome.trigger = landed->label;
        outcome.root = b.root;
        // A tag from build_review_job is returned too; later repositories are not tried once a
        // change was found.
        return build_review_job(git, b.root, std::move(landed->range), LandedTarget{landed->label, landed->other_refs},
                                outcome);
    }
    return std::string_view("nothing-landed");
}

}  // namespace quarvel::hook
