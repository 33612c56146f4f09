#include "select/heads.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/unordered/unordered_flat_set.hpp>

#include "parsers/signatures.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel {

namespace {

// The fragments a head is looked for among: definitions of more than one line (no piece, excerpt or
// signature).
bool is_definition(const Fragment& f) {
    return f.kind != FragmentKind::Chunk && f.kind != FragmentKind::Excerpt && !is_signature_kind(f.kind) &&
           f.end_line() > f.start_line();
}

// Words that begin or join statements in the common languages; with CODE_STOP_TOKENS, the words of code
// that name nothing.
const StaticStrSet& statement_words() {
    static const StaticStrSet set = str_set_from_words(
        "if else elif elsif elseif for foreach while until unless loop do break continue pass end endif endfor\n"
        "endwhile then done esac fi switch case default try catch except finally throw throws raise rescue\n"
        "ensure goto with match when where defer and not del global nonlocal assert mut ref dyn move unsafe\n"
        "extern crate typeof sizeof instanceof delete extends implements override virtual inline begin");
    return set;
}

}  // namespace

HeadIndex::HeadIndex(std::span<const Fragment> candidates, std::span<const Fragment> state_fragments,
                     std::span<const Fragment> excerpts) {
    // Only a file with a chunk or an excerpt can show a body without its head: the files without one are
    // passed over.
    struct InFile {
        std::vector<const Fragment*> signatures;
        std::vector<const Fragment*> definitions;
    };
    boost::unordered_flat_map<std::string_view, InFile, StringHash, StringEq> in_file;
    for (std::span<const Fragment> fragments : {candidates, state_fragments}) {
        for (const Fragment& f : fragments) {
            if (f.kind == FragmentKind::Chunk || is_signature_kind(f.kind) ||
                (f.kind == FragmentKind::Function && !f.symbol))
                in_file.try_emplace(f.path());
        }
    }
    for (const Fragment& f : excerpts) in_file.try_emplace(f.path());
    if (in_file.empty()) return;
    // The fragments of a file mostly come one after another, sharing its path's text: the file is looked
    // up once for each run of them.
    const char* last_path = nullptr;
    size_t last_size = SIZE_MAX;
    InFile* last = nullptr;
    const auto file_under = [&](const Fragment& f) {
        const bool signature = is_signature_kind(f.kind);
        if (!signature && !is_definition(f)) return;
        const std::string_view path = f.path();
        if (path.data() != last_path || path.size() != last_size) {
            auto it = in_file.find(path);
            last = it == in_file.end() ? nullptr : &it->second;
            last_path = path.data();
            last_size = path.size();
        }
        if (last != nullptr) (signature ? last->signatures : last->definitions).push_back(&f);
    };
    for (const Fragment& f : candidates) file_under(f);
    for (const Fragment& f : state_fragments) file_under(f);
    const auto by_start = [](const Fragment* a, const Fragment* b) { return a->start_line() < b->start_line(); };
    for (auto& [path, found] : in_file) {
        if (found.definitions.empty()) continue;
        // The first signature met at a first line is the one found there.
        std::stable_sort(found.signatures.begin(), found.signatures.end(), by_start);
        std::vector<Head> heads;
        heads.reserve(found.definitions.size());
        for (const Fragment* d : found.definitions) {
            auto sig = std::lower_bound(found.signatures.begin(), found.signatures.end(), d, by_start);
            const bool signed_here = sig != found.signatures.end() && (*sig)->start_line() == d->start_line() &&
                                     (*sig)->end_line() < d->end_line();
            heads.push_back(Head{d, signed_here ? *sig : nullptr});
        }
        std::stable_sort(heads.begin(), heads.end(), [](const Head& a, const Head& b) {
            if (a.definition->start_line() != b.definition->start_line())
                return a.definition->start_line() < b.definition->start_line();
            return a.definition->end_line() > b.definition->end_line();
        });
        by_path_.emplace(path, std::move(heads));
    }
}

std::optional<HeadIndex::Head> HeadIndex::head_of(const Fragment& piece) const {
    // An anonymous function (an arrow function given to a constant) is named by the line of the definition
    // that holds it.
    const bool anonymous = piece.kind == FragmentKind::Function && !piece.symbol;
    if (piece.kind != FragmentKind::Chunk && piece.kind != FragmentKind::Excerpt && !anonymous) return std::nullopt;
    auto it = by_path_.find(piece.path());
    if (it == by_path_.end()) return std::nullopt;
    const std::vector<Head>& heads = it->second;
    // Walking back from the last definition that starts above the piece, the first one that holds it is the
    // innermost: a definition nested in it would start later.
    auto at = std::partition_point(heads.begin(), heads.end(), [&](const Head& h) {
        return h.definition->start_line() < piece.start_line();
    });
    while (at != heads.begin()) {
        --at;
        if (at->definition->end_line() >= piece.end_line()) return *at;
    }
    return std::nullopt;
}

const Fragment* HeadIndex::definition_signed_by(const Fragment& signature) const {
    if (!is_signature_kind(signature.kind)) return nullptr;
    auto it = by_path_.find(signature.path());
    if (it == by_path_.end()) return nullptr;
    const std::vector<Head>& heads = it->second;
    auto at = std::partition_point(heads.begin(), heads.end(), [&](const Head& h) {
        return h.definition->start_line() < signature.start_line();
    });
    // The widest definition there comes first.
    for (; at != heads.end() && at->definition->start_line() == signature.start_line(); ++at) {
        if (at->definition->end_line() > signature.end_line()) return at->definition;
    }
    return nullptr;
}

bool HeadIndex::shown(const Head& head, const IntervalIndex& index) {
    const Fragment& d = *head.definition;
    return interval_index_covers(index, d.path(), d.start_line(), d.start_line());
}

std::optional<Fragment> HeadIndex::head_fragment(const Head& head, uint32_t piece_start, const IntervalIndex& index) {
    const Fragment& d = *head.definition;
    if (piece_start <= d.start_line()) return std::nullopt;
    const Fragment* signature = head.signature;
    if (signature != nullptr && signature->end_line() < piece_start && !interval_index_overlaps(index, signature->id))
        return *signature;
    const uint32_t header_end = signature != nullptr ? signature->end_line() : d.start_line();
    std::optional<Fragment> lines = definition_head(d, std::min(header_end, piece_start - 1));
    if (lines && lines->end_line() > d.start_line() && interval_index_overlaps(index, lines->id))
        lines = definition_head(d, d.start_line());
    // The first line alone repeats no line of the index unless a fragment there holds it (the head is shown).
    if (lines && interval_index_overlaps(index, lines->id)) return std::nullopt;
    return lines;
}

std::optional<HeadIndex::NeededHead> HeadIndex::needed_head(const Fragment& piece, const IntervalIndex& index) const {
    const std::optional<Head> head = head_of(piece);
    if (!head || shown(*head, index)) return std::nullopt;
    NeededHead out{*head, head_fragment(*head, piece.start_line(), index)};
    if (out.fragment && out.fragment->token_count == 0) out.fragment.reset();
    return out;
}

namespace {

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Whether a piece's text is one bare jump of the body with at most a plain name: `return pid;`, `break`,
// `raise err`, followed by nothing but closing brackets.
bool is_bare_jump(std::string_view text) {
    static constexpr std::string_view JUMPS[] = {"return", "break", "continue", "yield", "raise", "throw", "pass"};
    std::string_view rest = trim_ascii_white_space(text);
    while (!rest.empty() && (rest.back() == '}' || rest.back() == ')' || rest.back() == ']' || rest.back() == ';' ||
                             rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\n' || rest.back() == '\r'))
        rest.remove_suffix(1);
    const auto word_end = [](std::string_view t) {
        size_t i = 0;
        while (i < t.size() && is_name_byte(t[i])) ++i;
        return i;
    };
    const size_t jump = word_end(rest);
    if (std::find(std::begin(JUMPS), std::end(JUMPS), rest.substr(0, jump)) == std::end(JUMPS)) return false;
    rest = trim_ascii_white_space(rest.substr(jump));
    return word_end(rest) == rest.size() && (rest.empty() || !(rest[0] >= '0' && rest[0] <= '9'));
}

}  // namespace

bool names_nothing(const Fragment& f) {
    if (f.kind != FragmentKind::Chunk) return false;
    if (is_bare_jump(f.content_view())) return true;
    const StaticStrSet& keywords = CODE_STOP_TOKENS();
    const StaticStrSet& statements = statement_words();
    return std::all_of(f.identifiers.begin(), f.identifiers.end(), [&](const auto& word) {
        const std::string_view w(word);
        return keywords.contains(w) || statements.contains(w);
    });
}

namespace {

bool inside(const Fragment& f, const Fragment& d) {
    return f.path() == d.path() && f.start_line() >= d.start_line() && f.end_line() <= d.end_line();
}

uint64_t tokens_of(std::span<const Fragment> fragments) {
    uint64_t sum = 0;
    for (const Fragment& f : fragments) sum += f.token_count;
    return sum;
}

// The definitions shown through pieces of their body or through their signature alone (outside the change's
// own fragments), each once, in the order of their first selected piece.
std::vector<const Fragment*> shown_through_pieces(std::span<const Fragment> selected, const HeadIndex& heads,
                                                  const FragmentIdSet& core_ids) {
    std::vector<const Fragment*> out;
    boost::unordered_flat_set<const Fragment*> seen;
    for (const Fragment& f : selected) {
        if (core_ids.contains(f.id) || f.kind == FragmentKind::Excerpt) continue;
        const std::optional<HeadIndex::Head> head = heads.head_of(f);
        const Fragment* d = head ? head->definition : heads.definition_signed_by(f);
        if (d != nullptr && seen.insert(d).second) out.push_back(d);
    }
    return out;
}

}  // namespace

uint64_t show_whole_where_it_fits(std::vector<Fragment>& selected, const HeadIndex& heads,
                                  const FragmentIdSet& core_ids, uint32_t budget) {
    struct Upgrade {
        const Fragment* definition;
        uint64_t extra;  // tokens beyond those of the selected fragments inside it
    };
    std::vector<Upgrade> upgrades;
    for (const Fragment* d : shown_through_pieces(selected, heads, core_ids)) {
        if (d->token_count == 0) continue;
        uint64_t held = 0;
        bool changed = false;
        for (const Fragment& f : selected) {
            if (!inside(f, *d)) continue;
            held += f.token_count;
            changed = changed || core_ids.contains(f.id) || f.kind == FragmentKind::Excerpt;
        }
        if (!changed) upgrades.push_back(Upgrade{d, d->token_count > held ? d->token_count - held : 0});
    }
    std::stable_sort(upgrades.begin(), upgrades.end(),
                     [](const Upgrade& a, const Upgrade& b) { return a.extra < b.extra; });
    uint64_t used = tokens_of(selected);
    const uint64_t used_before = used;
    for (const Upgrade& u : upgrades) {
        const Fragment& d = *u.definition;
        // An earlier upgrade (of a definition holding this one) may have changed what lies inside. A fragment
        // of the file outside the definition must share none of its lines (one with the very same lines lies
        // inside it).
        uint64_t held = 0;
        bool repeats = false;
        for (const Fragment& f : selected) {
            if (f.path() != d.path()) continue;
            if (f.start_line() >= d.start_line() && f.end_line() <= d.end_line()) {
                held += f.token_count;
            } else if (f.start_line() <= d.end_line() && f.end_line() > d.start_line()) {
                repeats = true;
            }
        }
        const uint64_t left = used >= budget ? 0 : budget - used;
        if (d.token_count > left + held || repeats) continue;
        // The definition takes the place of the first fragment inside it.
        std::vector<Fragment> next;
        next.reserve(selected.size());
        bool placed = false;
        for (Fragment& f : selected) {
            if (!inside(f, d)) {
                next.push_back(std::move(f));
            } else if (!placed) {
                next.push_back(d);
                placed = true;
            }
        }
        selected = std::move(next);
        used = used - held + d.token_count;
    }
    return used > used_before ? used - used_before : 0;
}

uint64_t mend_pieces(std::vector<Fragment>& selected, const HeadIndex& heads, const FragmentIdSet& core_ids,
                     uint32_t budget, FragmentIdSet* changed_heads) {
    // Pieces that name nothing go first (the change's own stay).
    uint64_t freed = 0;
    std::erase_if(selected, [&](const Fragment& f) {
        const bool out = names_nothing(f) && !core_ids.contains(f.id);
        if (out) freed += f.token_count;
        return out;
    });
    show_whole_where_it_fits(selected, heads, core_ids, budget);

    IntervalIndex index;
    for (const Fragment& f : selected) interval_index_insert(index, f.id);
    uint64_t used = tokens_of(selected);
    // The definitions still shown through pieces without their first line, each with the first line of its
    // pieces (the change's own pieces count here).
    struct Shown {
        HeadIndex::Head head;
        uint32_t first_piece_line;
        bool changed;  // a piece is the change's own
    };
    std::vector<Shown> shown;
    for (const Fragment& f : selected) {
        const std::optional<HeadIndex::Head> head = heads.head_of(f);
        if (!head || HeadIndex::shown(*head, index)) continue;
        auto same = std::find_if(shown.begin(), shown.end(),
                                 [&](const Shown& s) { return s.head.definition == head->definition; });
        const bool changed = core_ids.contains(f.id) || f.kind == FragmentKind::Excerpt;
        if (same == shown.end()) {
            shown.push_back(Shown{*head, f.start_line(), changed});
        } else {
            same->first_piece_line = std::min(same->first_piece_line, f.start_line());
            same->changed = same->changed || changed;
        }
    }
    if (shown.empty()) return freed;
    // The heads of the change's own pieces come first.
    std::stable_partition(shown.begin(), shown.end(), [](const Shown& s) { return s.changed; });

    FragmentIdSet dropped;
    for (const Shown& s : shown) {
        const uint64_t left = used >= budget ? 0 : budget - used;
        const std::optional<Fragment> head = HeadIndex::head_fragment(s.head, s.first_piece_line, index);
        if (head && head->token_count != 0 && head->token_count <= left) {
            interval_index_insert(index, head->id);
            used += head->token_count;
            if (s.changed && changed_heads != nullptr) changed_heads->insert(head->id);
            selected.push_back(*head);
            continue;
        }
        // No head can be shown: the definition's pieces go, but for the change's own.
        const Fragment& d = *s.head.definition;
        for (const Fragment& f : selected) {
            if (f.kind != FragmentKind::Chunk || !inside(f, d) || core_ids.contains(f.id)) continue;
            const std::optional<HeadIndex::Head> own = heads.head_of(f);
            if (!own || own->definition != &d || !dropped.insert(f.id).second) continue;
            interval_index_remove(index, f.id);
            used -= f.token_count;
            freed += f.token_count;
        }
    }
    if (dropped.empty()) return freed;
    std::erase_if(selected, [&](const Fragment& f) { return f.kind == FragmentKind::Chunk && dropped.contains(f.id); });
    // What the dropped pieces leave is spent on the definitions it now holds whole.
    show_whole_where_it_fits(selected, heads, core_ids, budget);
    return freed;
}

}  // namespace quarvel
