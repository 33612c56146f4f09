// The outcome of one selection (greedy or Boltzmann) and why it ended.
#pragma once

#include <cstdint>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

enum class SelectionStop : uint8_t {
    Complete = 0,           // (Boltzmann) every candidate fitted
    Exhausted = 1,          // nothing (more) to take
    BudgetExhausted = 2,    // the budget is spent (Boltzmann: some candidate did not fit)
    NoPositiveUtility = 3,  // the final greedy selection is worth nothing
    TauStop = 4,            // the loop ended with candidates left (tau rule, non-positive gain, a stop of the run)
    Alternative = 5,        // the core selection plus one fragment replaced the greedy result
};

struct SelectionResult {
    std::vector<Fragment> selected;  // in commit order
    FragmentIdSet substitute_ids;    // fragments selected in place of a core fragment
    double objective_value = 0.0;
    uint64_t greedy_iters = 0;
    double stopping_certificate = 0.0;
    uint32_t tokens_used = 0;
    SelectionStop stop = SelectionStop::Exhausted;
};

}  // namespace quarvel
