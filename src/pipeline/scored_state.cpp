/*
 * Counts header tokens from a scored state's change lists, leaving the caller to store the result.
 */
#include "pipeline/scored_state.hpp"

#include "pipeline/budget.hpp"

namespace quarvel {

// Call this after the lists are filled; later edits do not refresh header_tokens.
uint32_t change_header_tokens(const ScoredState& state) {
    const ChangeRecord& c = state.change;
    return change_header_tokens(state.root, c.changed_files, c.deleted_files, c.lockfile_changes, c.ignored_paths,
                                c.renamed_files, c.commit_message);
}

}  // namespace quarvel
