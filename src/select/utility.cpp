/*
 * Prices fragments by how much they raise the coverage of a list of needs, and keeps the running
 * totals of a selection. match_needs turns a fragment into one factor per matched need without
 * looking at score or coverage; evaluate_matches weighs those factors against the current
 * coverage; commit_matches writes the new coverage and bonuses back. Matches can therefore be kept
 * and priced again after each commit, while a gain computed earlier may be out of date. Coverage
 * is indexed by the keys NeedTable hands out, so a state belongs to the table it was committed
 * with.
 */
#include "select/utility.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "util/float_order.hpp"
#include "util/path_text.hpp"
#include "util/thread_owned.hpp"

namespace quarvel {

const UtilityParams& utility_params() {
    static const UtilityParams params = [] {
        UtilityParams p;
        p.eta = kept_f64(knob::OP_UTILITY_ETA);
        p.structural_bonus_weight = kept_f64(knob::OP_UTILITY_STRUCTURAL_BONUS_WEIGHT);
        p.r_cap_sigma = kept_f64(knob::OP_UTILITY_R_CAP_SIGMA);
        p.proximity_decay = kept_f64(knob::OP_UTILITY_PROXIMITY_DECAY);
        return p;
    }();
    return params;
}

namespace {

double sqrt0(double x) { return x > 0.0 ? std::sqrt(x) : 0.0; }

// min(score / r_cap, 1), 0 when r_cap is not positive; a NaN ratio counts as 1.
double capped_ratio(double score, double r_cap) {
    // Only the top is clamped: with r_cap 2, a score of 3 gives 1, 0.5 gives 0.25 and -1 gives
    // -0.5.
    if (!(r_cap > 0.0)) return 0.0;
    return std::fmin(score / r_cap, 1.0);
}

std::string key_text(std::string_view kind, std::string_view name) {
    std::string key;
    key.reserve(kind.size() + 1 + name.size());
    // The zero byte keeps pairs apart that would read the same when joined, such as "ab" + "c" and
    // "a" + "bc".
    key.append(kind).push_back('\0');
    key.append(name);
    return key;
}

// The bits of NeedTable's name filter: 2^16, so the filter stays small enough to sit in the nearest cache.
constexpr unsigned NAME_BITS = 16;

// A quick hash of a name for the filter: its length and its first and last eight bytes (the whole name when
// shorter), mixed by one multiplication.
size_t quick_name_bit(std::string_view name) noexcept {
    const size_t n = name.size();
    uint64_t head = 0;
    uint64_t tail = 0;
    if (n >= 8) {
        std::memcpy(&head, name.data(), 8);
        // From 8 to 15 bytes the two windows overlap; past 16 the middle is not read, so names
        // that differ only there share a bit. That costs a wasted lookup, never a wrong answer,
        // because by_name checks the full name in the map.
        std::memcpy(&tail, name.data() + n - 8, 8);
    } else if (n != 0) {
        std::memcpy(&head, name.data(), n);
    }
    const uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ n) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<size_t>(mixed >> (64 - NAME_BITS));
}

double path_factor(const UtilityState& u, std::string_view path) {
    if (!u.path_factors) return 1.0;
    auto it = u.path_factors->find(path);
    return it == u.path_factors->end() ? 1.0 : it->second;
}

}  // namespace

NeedKind need_kind_of(std::string_view kind) noexcept {
    if (kind == NEED_IMPACT) return NeedKind::Impact;
    if (kind == NEED_DEFINITION) return NeedKind::Definition;
    if (kind == NEED_SIGNATURE) return NeedKind::Signature;
    if (kind == NEED_INVARIANT) return NeedKind::Invariant;
    if (kind == NEED_TEST) return NeedKind::Test;
    if (kind == NEED_BACKGROUND) return NeedKind::Background;
    // Not an error: a need of an unlisted kind still matches by symbol or identifier in
    // match_needs.
    return NeedKind::Other;
}

// ---------------------------------------------------------------------------------------------
// Need table.

NeedTable::NeedTable(std::span<const Need> needs) : needs_(needs) {
    // 65536 bits in 1024 words. An empty table leaves the filter empty, which may_name reads as a
    // plain no.
    if (!needs.empty()) name_bits_.assign((size_t{1} << NAME_BITS) / 64, 0);
    StringMap<uint32_t> keys;
    StringMap<std::vector<uint32_t>> positions_of_name;
    key_of_.reserve(needs.size());
    kind_of_.reserve(needs.size());
    for (size_t i = 0; i < needs.size(); ++i) {
        const Need& n = needs[i];
        // Needs with the same kind and name share one key, whatever their paths, and so share one
        // coverage value. Keys run from 0 without gaps.
        auto [it, fresh] = keys.try_emplace(key_text(n.kind, n.name), key_count_);
        if (fresh) ++key_count_;
        key_of_.push_back(it->second);
        NeedKind kind = need_kind_of(n.kind);
        kind_of_.push_back(kind);
        positions_of_name[n.name].push_back(static_cast<uint32_t>(i));
        const size_t bit = quick_name_bit(n.name);
        name_bits_[bit / 64] |= uint64_t{1} << (bit % 64);
        if (kind == NeedKind::Impact && n.path) impact_by_path_[*n.path].push_back(static_cast<uint32_t>(i));
    }
    name_positions_.reserve(needs.size());
    by_name_.reserve(positions_of_name.size());
    for (auto& [name, positions] : positions_of_name) {
        // Flattens the lists into one array with an offset and a count per name. If "parse" is at
        // needs 0 and 2 and "open" at 1, the array may read 0, 2, 1, with parse at (0, 2) and open
        // at (2, 1). Positions within a name stay ascending.
        by_name_.emplace(name, std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(name_positions_.size()),
                                                             static_cast<uint32_t>(positions.size())});
        name_positions_.insert(name_positions_.end(), positions.begin(), positions.end());
    }
}

bool NeedTable::may_name(std::string_view name) const noexcept {
    if (name_bits_.empty()) return false;
    const size_t bit = quick_name_bit(name);
    return (name_bits_[bit / 64] >> (bit % 64) & 1) != 0;
}

std::span<const uint32_t> NeedTable::by_name(std::string_view name) const {
    if (!may_name(name)) return {};
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return {};
    return std::span<const uint32_t>(name_positions_).subspan(it->second.first, it->second.second);
}

std::span<const uint32_t> NeedTable::impact_by_path(std::string_view path) const {
    auto it = impact_by_path_.find(path);
    if (it == impact_by_path_.end()) return {};
    return it->second;
}

uint32_t NeedTable::identifier_key(std::string_view identifier) const {
    // Identifier keys continue after those of the needs, so the two never collide. A new
    // identifier gets the next number, which makes keys depend on the order of asking; the entry
    // is added even though the method is const.
    if (const auto it = identifier_keys_.find(identifier); it != identifier_keys_.end()) return it->second;
    identifier_keys_.emplace(std::string(identifier), key_count_);
    return key_count_++;
}

// ---------------------------------------------------------------------------------------------
// Paths.

std::optional<std::vector<std::string_view>> parent_components(std::string_view path) {
    std::vector<std::string_view> comps = util::walker_components(path);
    if (comps.empty()) return std::nullopt;
    // The root itself has no parent, nor has a path without components. A bare file name does: its
    // parent is the empty list, the top directory.
    if (comps.size() == 1 && comps[0] == "/") return std::nullopt;
    comps.pop_back();
    return comps;
}

size_t directory_distance(std::span<const std::string_view> a, std::span<const std::string> b) {
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    // Steps up from one directory and down to the other: src/a against src/b/c shares one
    // component, so 2 + 3 - 2 = 3.
    return a.size() + b.size() - 2 * common;
}

double proximity_weight(std::string_view path, const UtilityState& utility) {
    if (!utility.changed_dirs || utility.changed_dirs->empty()) return 1.0;
    // A path without a parent is measured from the top directory. With a decay of 0.5, a nearest
    // changed directory two steps away gives 1 / (0.5 * 2 + 1) = 0.5.
    std::vector<std::string_view> dir = parent_components(path).value_or(std::vector<std::string_view>{});
    size_t d = SIZE_MAX;
    for (const auto& c : *utility.changed_dirs) d = std::min(d, directory_distance(dir, c));
    if (d == 0) return 1.0;
    return 1.0 / (utility.proximity_decay * static_cast<double>(d) + 1.0);
}

// ---------------------------------------------------------------------------------------------
// Setup.

double compute_r_cap(const FragmentIdSet& core_ids, const ScoreMap& scores, double r_cap_min, double sigma) {
    std::vector<double> s;
    for (const auto& [id, score] : scores) {
        if (score > 0.0 && !core_ids.contains(id)) s.push_back(score);
    }
    if (s.empty()) return 1.0;
    // A single score has no deviation, as n - 1 would be 0. r_cap_min is the floor in this case
    // only.
    if (s.size() == 1) return std::fmax(s[0], r_cap_min);
    // Sorted first, so the sums below run in one fixed order whatever the map's layout.
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    double median = n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2.0;
    double sum = 0.0;
    for (double x : s) sum += x;
    double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (double x : s) sq += (x - mean) * (x - mean);
    double deviation = std::sqrt(sq / static_cast<double>(n - 1));
    // For scores 1, 3 and 5 the median and mean are 3 and the deviation is sqrt(8 / 2) = 2, so
    // sigma 2 gives a cap of 7.
    double cap = median + sigma * deviation;
    // An infinite score turns the deviation into NaN. The tiny positive cap keeps capped_ratio
    // dividing instead of returning 0.
    if (std::isnan(cap)) return 1e-9;
    return std::fmax(cap, 1e-9);
}

SelectionState select_utility_setup(const FragmentIdSet& core_ids, const ScoreMap& scores, uint32_t budget,
                                    std::shared_ptr<const StringMap<double>> path_factors) {
    const auto& up = utility_params();
    SelectionState state;
    state.remaining = budget;
    UtilityState& u = state.utility;
    u.eta = up.eta;
    u.structural_bonus_weight = up.structural_bonus_weight;
    u.proximity_decay = up.proximity_decay;
    u.r_cap = compute_r_cap(core_ids, scores, knob_f64(knob::OP_SELECTION_R_CAP_MIN), up.r_cap_sigma);
    u.path_factors = std::move(path_factors);

    // Distinct parent directories, in a fixed order (the minimum distance does not depend on it).
    std::vector<std::vector<std::string>> dirs;
    for (const auto& id : core_ids) {
        auto parent = parent_components(id.path_view());
        // A core file in the top directory is not skipped here: it adds an empty list, so
        // distances to the top directory count too.
        if (!parent) continue;
        dirs.emplace_back(parent->begin(), parent->end());
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    u.changed_dirs = std::make_shared<const std::vector<std::vector<std::string>>>(std::move(dirs));
    return state;
}

// ---------------------------------------------------------------------------------------------
// Evaluation.

FragmentMatches match_needs(const Fragment& fragment, const NeedTable& table, const UtilityState& utility) {
    const auto& np = needs_params();
    FragmentMatches out;
    const bool signature = is_signature_kind(fragment.kind);
    // One buffer a thread for the lower-cased symbol (fragments are matched side by side), looked up once.
    thread_local util::ThreadOwned<std::string> symbol_buffer;
    std::string& symbol = symbol_buffer.get();
    // The buffer still holds the symbol of the last fragment matched on this thread, so a fragment
    // without one must clear it or it would match under that name. Needs are compared with the
    // lower-cased text, so a need name with capitals cannot match by symbol.
    if (fragment.symbol)
        unicode_lower_into(*fragment.symbol, symbol);
    else
        symbol.clear();
    std::string_view path = fragment.path();

    if (table.empty()) {
        // The fragment's own identifiers stand in for the needs (sorted, so keys and sums come out the same
        // whatever the set's layout).
        std::vector<std::string_view> ids(fragment.identifiers.begin(), fragment.identifiers.end());
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string_view name = ids[i];
            double k = (!symbol.empty() && symbol == name)
                           ? (signature ? np.signature_symbol_factor : np.symbol_no_path_factor)
                           : np.identifier_factor;
            out.matches.push_back(NeedMatch{static_cast<uint32_t>(i), table.identifier_key(name), k,
                                            np.definition_need_weight});
            out.matched = true;
        }
        return out;
    }

    // The needs this fragment can match: by its symbol, by its identifiers, and the impact needs of its
    // own file; visited in needs order. Each is listed as its position times two, plus one when one of the
    // identifiers reached it: the need's name is then that identifier, and a need whose name is among the
    // identifiers is reached through it, so the mark says whether the identifiers hold the name.
    thread_local util::ThreadOwned<std::vector<uint64_t>> candidates_buffer;
    std::vector<uint64_t>& candidates = candidates_buffer.get();
    candidates.clear();
    const auto add = [&candidates](std::span<const uint32_t> positions, uint64_t mark) {
        // Position 5 becomes 10 through the symbol or path and 11 through an identifier. After the
        // sort 11 comes last, so the loop below, which keeps the last listing, sees the mark.
        for (const uint32_t p : positions) candidates.push_back((uint64_t{p} << 1) | mark);
    };
    if (!symbol.empty()) add(table.by_name(symbol), 0);
    for (const auto& ident : fragment.identifiers) add(table.by_name(ident), 1);
    add(table.impact_by_path(path), 0);
    std::sort(candidates.begin(), candidates.end());

    std::optional<bool> test_path;  // looked up once, when a test need asks
    auto in_test_context = [&] {
        if (symbol.starts_with("test_")) return true;
        if (!test_path) test_path = is_test_path(std::filesystem::path(path));
        return *test_path;
    };
    std::optional<double> own_path_factor;  // looked up once, when an impact need asks
    const auto needs = table.needs();
    out.matches.reserve(candidates.size());
    for (size_t c = 0; c < candidates.size(); ++c) {
        const auto i = static_cast<uint32_t>(candidates[c] >> 1);
        // A position listed twice is unmarked first: its last listing carries the mark, if any.
        if (c + 1 < candidates.size() && (candidates[c + 1] >> 1) == i) continue;
        const Need& need = needs[i];
        const NeedKind kind = table.kind_of(i);
        const bool symbol_match = !symbol.empty() && symbol == need.name;
        const bool ident_match = (candidates[c] & 1) != 0;
        const bool same_path = need.path && *need.path == path;
        double k = 0.0;
        // The first case that fits wins. The file's own impact need comes first, even when reached
        // by path alone; a symbol match then beats a mere reference, and a signature gets one
        // factor whatever the need's path.
        if (kind == NeedKind::Impact && same_path) {
            k = np.impact_same_path_factor;
        } else if (symbol_match && !signature) {
            k = same_path ? np.symbol_same_path_factor : need.path ? np.symbol_other_path_factor : np.symbol_no_path_factor;
        } else if (symbol_match) {
            k = np.signature_symbol_factor;
        } else if (kind == NeedKind::Impact && ident_match) {
            k = np.impact_reference_factor;
        } else if (kind == NeedKind::Test && ident_match && in_test_context()) {
            k = np.test_reference_factor;
        } else if (ident_match) {
            // A test need named outside a test context lands here too and counts like an ordinary
            // reference.
            k = np.identifier_factor;
        }
        // Stands ahead of matched, so a factor of zero or NaN leaves no trace. The path factor
        // comes after: an impact match scaled to 0 is still recorded.
        if (!(k > 0.0)) continue;
        if (kind == NeedKind::Impact) {
            if (!own_path_factor) own_path_factor = path_factor(utility, path);
            k *= *own_path_factor;
        }
        out.matched = true;
        out.matches.push_back(NeedMatch{i, table.key_of(i), k, need.weight});
    }
    return out;
}

NeedEvaluation evaluate_matches(const FragmentMatches& matches, const NeedTable& table, const UtilityState& utility,
                                double score, bool want_contributions) {
    const auto& np = needs_params();
    NeedEvaluation ev;
    const double ratio = capped_ratio(score, utility.r_cap);
    const double bump = utility.r_cap > 0.0 ? utility.eta * ratio : 0.0;
    if (want_contributions) ev.contributions.reserve(matches.matches.size());
    for (const NeedMatch& m : matches.matches) {
        double old = utility.coverage_of(m.key);
        // The larger of old and new coverage is taken, so a weaker match adds nothing. The root
        // makes later gains smaller: at weight 1, going from 0 to 0.25 adds 0.5, and the much
        // longer way from 0.25 to 1 adds only 0.5 again.
        double now = std::fmax(m.factor + bump, old);
        ev.coverage_gain += (sqrt0(now) - sqrt0(old)) * m.weight;
        if (want_contributions) ev.contributions.push_back(NeedContribution{m.key, now, m.weight});
    }
    ev.matched = matches.matched;
    // The empty table is excluded because the share divides by the number of needs. With
    // covered_share_sum 3 over 4 needs, f is 0.75 and a quarter of the bonus remains.
    if (!table.empty() && ev.coverage_gain > 0.0 && score >= np.min_rel_for_bonus) {
        double f = utility.covered_share_sum / static_cast<double>(table.needs().size());
        ev.relatedness_term = np.relatedness_bonus * score * std::fmax(1.0 - f, 0.0);
    }
    // Depends on a match, not on a gain: a fragment whose needs are already covered can still earn
    // this term.
    if (ev.matched) ev.structural_term = utility.structural_bonus_weight * ratio;
    return ev;
}

NeedEvaluation evaluate_needs(const Fragment& fragment, const NeedTable& table, const UtilityState& utility,
                              double score) {
    return evaluate_matches(match_needs(fragment, table, utility), table, utility, score, true);
}

double marginal_gain_from(const FragmentMatches& matches, double proximity, uint32_t token_count,
                          const NeedTable& table, const UtilityState& utility, double score) {
    if (token_count == 0) return 0.0;
    NeedEvaluation ev = evaluate_matches(matches, table, utility, score, false);
    return ev.total() * proximity / static_cast<double>(token_count);
}

double marginal_gain(const Fragment& fragment, const NeedTable& table, const UtilityState& utility, double score) {
    if (fragment.token_count == 0) return 0.0;
    return marginal_gain_from(match_needs(fragment, table, utility), proximity_weight(fragment.path(), utility),
                              fragment.token_count, table, utility, score);
}

// Call once per selected fragment: a second commit of the same matches may leave coverage
// unchanged, yet it adds the structural term to bonus_total again.
void commit_matches(const FragmentMatches& matches, const NeedTable& table, UtilityState& utility, double score) {
    NeedEvaluation ev = evaluate_matches(matches, table, utility, score, true);
    bool raised = false;
    for (const NeedContribution& c : ev.contributions) {
        if (c.key >= utility.coverage.size()) {
            // Both vectors grow together, since utility_value indexes them with one counter. New
            // slots start at 0; identifier keys handed out later can lie past the current end.
            utility.coverage.resize(c.key + 1, 0.0);
            utility.need_weights.resize(c.key + 1, 0.0);
        }
        if (utility.coverage[c.key] != c.coverage) raised = true;
        utility.coverage[c.key] = c.coverage;
        utility.need_weights[c.key] = std::fmax(c.weight, utility.need_weights[c.key]);
    }
    utility.bonus_total += ev.relatedness_term + ev.structural_term;
    if (raised && !table.empty()) {
        double sum = 0.0;
        // Summed over needs, not keys, to match the division by the number of needs in
        // evaluate_matches; needs that share a key each count. Coverage 0.4 and 1.3 give 0.4 + 1 =
        // 1.4.
        for (size_t i = 0; i < table.needs().size(); ++i) sum += std::fmin(utility.coverage_of(table.key_of(i)), 1.0);
        utility.covered_share_sum = sum;
    }
}

void commit_fragment(const Fragment& fragment, const NeedTable& table, UtilityState& utility, double score) {
    commit_matches(match_needs(fragment, table, utility), table, utility, score);
}

double utility_value(const UtilityState& utility) {
    double total = 0.0;
    for (size_t k = 0; k < utility.coverage.size(); ++k) {
        double c = utility.coverage[k];
        // Coverage 0.25 at weight 2 adds 1; with a bonus_total of 0.3 the value is 1.3. Proximity
        // and token counts play no part here, they enter only the marginal gain.
        if (c > 0.0) total += sqrt0(c) * utility.need_weights[k];
    }
    return total + utility.bonus_total;
}

}  // namespace quarvel
