// The selection utility: how well the selected fragments cover the needs of a change, with diminishing
// returns per need (square-root coverage curve), a relatedness bonus and a structural bonus. The greedy
// selection ranks candidates by the marginal gain per token of this utility.
//
// Needs are indexed by name once per selection run (`NeedTable`), so evaluating a fragment touches only
// the needs it can match (its symbol, its identifiers, the impact needs of its file), always in the
// order of the needs list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "select/needs.hpp"
#include "util/interval.hpp"
#include "util/knobs.hpp"
#include "util/types.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob OP_SELECTION_R_CAP_MIN = float_knob("QUARVEL_OP_SELECTION_R_CAP_MIN", KnobParse::UnitF64, 0.01);
inline constexpr Knob OP_UTILITY_ETA = float_knob("QUARVEL_OP_UTILITY_ETA", KnobParse::F64, 0.2).read_once();
inline constexpr Knob OP_UTILITY_PROXIMITY_DECAY =
    float_knob("QUARVEL_OP_UTILITY_PROXIMITY_DECAY", KnobParse::F64, 0.3).read_once();
inline constexpr Knob OP_UTILITY_R_CAP_SIGMA =
    float_knob("QUARVEL_OP_UTILITY_R_CAP_SIGMA", KnobParse::F64, 2.0).read_once();
inline constexpr Knob OP_UTILITY_STRUCTURAL_BONUS_WEIGHT =
    float_knob("QUARVEL_OP_UTILITY_STRUCTURAL_BONUS_WEIGHT", KnobParse::F64, 0.1).read_once();
}  // namespace knob

// The utility's settings, read once (QUARVEL_OP_SELECTION_R_CAP_MIN is read at every selection).
struct UtilityParams {
    double eta = knob::OP_UTILITY_ETA.real;
    double structural_bonus_weight = knob::OP_UTILITY_STRUCTURAL_BONUS_WEIGHT.real;
    double r_cap_sigma = knob::OP_UTILITY_R_CAP_SIGMA.real;
    double proximity_decay = knob::OP_UTILITY_PROXIMITY_DECAY.real;
};
[[nodiscard]] const UtilityParams& utility_params();

enum class NeedKind : uint8_t { Impact, Definition, Signature, Invariant, Test, Background, Other };
[[nodiscard]] NeedKind need_kind_of(std::string_view kind) noexcept;

// The needs list of one selection run, keyed and indexed. Keys (kind, name) get dense ids; with an empty
// needs list the fragments' own identifiers stand in as "definition" needs and get their key ids on
// first use (the table is then written to by evaluations; it belongs to one run on one thread).
class NeedTable {
public:
    explicit NeedTable(std::span<const Need> needs);

    [[nodiscard]] std::span<const Need> needs() const { return needs_; }
    [[nodiscard]] bool empty() const { return needs_.empty(); }
    [[nodiscard]] uint32_t key_of(size_t need) const { return key_of_[need]; }
    [[nodiscard]] NeedKind kind_of(size_t need) const { return kind_of_[need]; }
    // Need positions (ascending) whose name is `name`; impact needs whose path is `path`.
    [[nodiscard]] std::span<const uint32_t> by_name(std::string_view name) const;
    [[nodiscard]] std::span<const uint32_t> impact_by_path(std::string_view path) const;
    // Key id of ("definition", identifier) when the needs list is empty.
    [[nodiscard]] uint32_t identifier_key(std::string_view identifier) const;

private:
    // Whether some need may be named `name`: false only when none is. One bit per value of a quick hash
    // of the name's length and its first and last bytes, so that most names of no need are told apart
    // without hashing them whole.
    [[nodiscard]] bool may_name(std::string_view name) const noexcept;

    std::span<const Need> needs_;
    std::vector<uint64_t> name_bits_;
    std::vector<uint32_t> key_of_;
    std::vector<NeedKind> kind_of_;
    // Each name's need positions, as (first, count) in `name_positions_`: one block for the whole table.
    StringMap<std::pair<uint32_t, uint32_t>> by_name_;
    std::vector<uint32_t> name_positions_;
    StringMap<std::vector<uint32_t>> impact_by_path_;
    mutable StringMap<uint32_t> identifier_keys_;
    mutable uint32_t key_count_ = 0;
};

struct UtilityState {
    std::vector<double> coverage;      // by key id; 0 when absent
    std::vector<double> need_weights;  // by key id; 0 when absent
    // Components of each distinct parent directory of the core fragments' paths.
    std::shared_ptr<const std::vector<std::vector<std::string>>> changed_dirs;
    std::shared_ptr<const StringMap<double>> path_factors;  // absent path: 1.0
    double bonus_total = 0.0;
    double eta = UtilityParams{}.eta;
    double structural_bonus_weight = UtilityParams{}.structural_bonus_weight;
    double r_cap = 1.0;
    double proximity_decay = UtilityParams{}.proximity_decay;
    // Sum over the needs list, in list order, of min(coverage of the need's key, 1); refreshed by every
    // commit that raises a coverage.
    double covered_share_sum = 0.0;

    [[nodiscard]] double coverage_of(uint32_t key) const { return key < coverage.size() ? coverage[key] : 0.0; }
};

struct SelectionState {
    std::vector<Fragment> selected;
    IntervalIndex index;
    UtilityState utility;
    FragmentIdSet substitute_ids;
    uint32_t remaining = 0;
};

struct NeedContribution {
    uint32_t key = 0;
    double coverage = 0.0;  // the new coverage value for the key
    double weight = 0.0;
};

struct NeedEvaluation {
    std::vector<NeedContribution> contributions;  // in needs order
    double coverage_gain = 0.0;
    double relatedness_term = 0.0;
    double structural_term = 0.0;
    bool matched = false;
    [[nodiscard]] double total() const { return coverage_gain + relatedness_term + structural_term; }
};

// The needs a fragment matches and their match factors (the path factor of impact needs applied). They
// depend on the fragment and the table only, so a selection computes them once per candidate.
struct NeedMatch {
    uint32_t need = 0;  // position in the needs list (identifier position with an empty list)
    uint32_t key = 0;
    double factor = 0.0;
    double weight = 0.0;
};
struct FragmentMatches {
    std::vector<NeedMatch> matches;
    bool matched = false;
};
[[nodiscard]] FragmentMatches match_needs(const Fragment& fragment, const NeedTable& table, const UtilityState& utility);

// The score normaliser: 1.0 without positive non-core scores; max(s, r_cap_min) for one; else
// max(median + sigma * sample deviation, 1e-9).
[[nodiscard]] double compute_r_cap(const FragmentIdSet& core_ids, const ScoreMap& scores, double r_cap_min,
                                   double sigma);

[[nodiscard]] SelectionState select_utility_setup(const FragmentIdSet& core_ids, const ScoreMap& scores, uint32_t budget,
                                                  std::shared_ptr<const StringMap<double>> path_factors);

[[nodiscard]] NeedEvaluation evaluate_matches(const FragmentMatches& matches, const NeedTable& table,
                                              const UtilityState& utility, double score, bool want_contributions);
[[nodiscard]] NeedEvaluation evaluate_needs(const Fragment& fragment, const NeedTable& table,
                                            const UtilityState& utility, double score);

// Directory-proximity weight of a path: 1 / (decay * d + 1) for the least directory distance d to a
// changed directory, 1 when there is none or d is 0.
[[nodiscard]] double proximity_weight(std::string_view path, const UtilityState& utility);

[[nodiscard]] double marginal_gain(const Fragment& fragment, const NeedTable& table, const UtilityState& utility,
                                   double score);
// The same from precomputed matches and proximity weight.
[[nodiscard]] double marginal_gain_from(const FragmentMatches& matches, double proximity, uint32_t token_count,
                                        const NeedTable& table, const UtilityState& utility, double score);

void commit_fragment(const Fragment& fragment, const NeedTable& table, UtilityState& utility, double score);
void commit_matches(const FragmentMatches& matches, const NeedTable& table, UtilityState& utility, double score);

[[nodiscard]] double utility_value(const UtilityState& utility);

// Path components as the utility counts them ('/'-separated; empty and "." segments skipped except a
// leading "."; a leading "/" is a root component), and the parent directory (none for no components or
// only a root).
[[nodiscard]] std::optional<std::vector<std::string_view>> parent_components(std::string_view path);
[[nodiscard]] size_t directory_distance(std::span<const std::string_view> a, std::span<const std::string> b);

}  // namespace quarvel
