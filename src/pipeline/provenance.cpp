/*
 * Builds the record of what a document was made from. The range is first resolved to commits, and
 * build_provenance later copies that result, adding the configuration's hash and the selection.
 * The resolving and the asking ahead both split the range through provenance_revisions, so they
 * put the same questions to git; a change to the split has to stay in that one helper.
 */
#include "provenance.hpp"

#include <algorithm>
#include <utility>

#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/side_by_side.hpp"
#include "pipeline/knobs.hpp"
#include "util/text.hpp"

namespace quarvel {

namespace {

bool all_hex_digits(std::string_view s) {
    // The empty text is refused explicitly, since std::all_of holds for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_hex_digit(c); });
}

// The revisions the input resolves: the right side of a two- or three-dot range (none otherwise), and the
// base: the left side, or the whole text, or HEAD.
struct ProvenanceRevisions {
    std::optional<std::string> head;
    std::string base;
};

// For "a..b" the head is "b" and the base "a"; for "main" there is no head and the base is "main";
// without a range the base is "HEAD".
ProvenanceRevisions provenance_revisions(std::optional<std::string_view> diff_range) {
    if (diff_range)
        if (auto sides = git::split_range(*diff_range)) return {std::move(sides->second), std::move(sides->first)};
    return {std::nullopt, std::string(diff_range ? *diff_range : std::string_view("HEAD"))};
}

}  // namespace

ProvenanceInput resolve_provenance_input(const git::GitRun& git, std::string_view root, std::optional<std::string_view> diff_range,
                                         EffectiveConfig effective_config) {
    ProvenanceInput in;
    const ProvenanceRevisions revisions = provenance_revisions(diff_range);
    if (revisions.head) {
        in.head = git::resolve_commit(git, root, *revisions.head);
        // An unresolved side such as "abc123" is kept as written, while an unresolved "main"
        // leaves the head absent. The base has no such fallback.
        if (!in.head && all_hex_digits(*revisions.head)) in.head = *revisions.head;
        in.working_tree = false;
    } else {
        in.working_tree = true;
    }
    in.base = git::resolve_commit(git, root, revisions.base);
    if (diff_range) in.diff_range = std::string(*diff_range);
    in.effective_config = std::move(effective_config);
    return in;
}

void ask_provenance_revisions_ahead(const git::GitRun& git, std::string_view root, std::optional<std::string_view> diff_range) {
    const ProvenanceRevisions revisions = provenance_revisions(diff_range);
    git::ask_side_by_side({[&] {
                               if (revisions.head) (void)git::resolve_commit(git, root, *revisions.head);
                           },
                           [&] { (void)git::resolve_commit(git, root, revisions.base); }});
}

bool provenance_full_mode() { return knob_on(knob::PROVENANCE); }

std::string hash_effective_config(const EffectiveConfig& config) {
    EffectiveConfig copy = config;
    // Cleared on a copy because the full-mode record still carries the caller's configuration with
    // its overrides.
    copy.overrides.clear();
    std::string text;
    write_effective_config(copy, text);
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : text) {
        // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed,
        // and the hash would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    // Filled from the right, lowest four bits first, so leading zeros remain: 0x1f gives fourteen
    // zeros and then "1f".
    for (int i = 15; i >= 0; --i) {
        out[static_cast<size_t>(i)] = kHex[h & 15];
        h >>= 4;
    }
    return out;
}

Provenance build_provenance(const ProvenanceInput& input, std::optional<ProvenanceSelection> selection) {
    Provenance p;
    p.diff_range = input.diff_range;
    p.base = input.base;
    p.head = input.head;
    p.working_tree = input.working_tree;
    p.effective_config_hash = hash_effective_config(input.effective_config);
    if (provenance_full_mode()) {
        p.effective_config = input.effective_config;
        p.resource_limits = input.effective_config.resources;
    }
    p.selection = selection;
    return p;
}

}  // namespace quarvel
