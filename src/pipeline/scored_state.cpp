#include "pipeline/scored_state.hpp"

#include "pipeline/budget.hpp"

namespace quarvel {

uint32_t change_header_tokens(const ScoredState& state) {
    return change_header_tokens(state.root, state.changed_files, state.deleted_files, state.lockfile_changes,
                                state.ignored_paths, state.renamed_files, state.commit_message);
}

}  // namespace quarvel
