// The last chance of every changed file to be represented: after selection, a changed file without any
// selected fragment gets its best candidate (or, when it has none, a chunk of its own text) when that fits
// the remaining budget without handing out lines twice; a piece that names nothing is no such candidate, and
// a piece of a definition's body comes with the definition's head (the change's own piece also alone).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "select/heads.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

// Lines of a generated file's text kept when the file is taken whole.
inline constexpr size_t GENERATED_EXCERPT_LINES = 30;

struct EnsureChangedInput {
    std::string_view root;
    std::span<const Fragment> fragments;       // the state's fragments
    const FragmentIdMap<Fragment>& excerpts;   // change excerpts by the core fragment they shorten
    const FragmentIdSet& core;
    const FragmentIdSet& extra_core;           // what the selection stage made core
    std::span<const AbsPath> changed_files;
    std::span<const std::string> revisions;  // where changed files are read (empty: the working tree)
    // The request whose services read the files and whose stop token records what stops a read (none: an
    // unlimited one, recording nowhere).
    Request* run = nullptr;
    // Where the head of a definition is found for a piece of its body (none: a piece stands alone).
    const HeadIndex* heads = nullptr;
};

// Appends to `selected` one fragment for each changed file that has none there, in path order, while the
// fragment fits `remaining` (which it reduces). Reads go through one batch reader for the whole call; what
// stops a read (deadline, cancellation) is recorded in the input.
void ensure_changed(const EnsureChangedInput& input, std::vector<Fragment>& selected, uint32_t& remaining);

// The fragment that stands for a changed file without fragments: its whole text, or for a generated file of
// more than 30 lines its first 30 lines and a line saying how many more there are; the id claims the file
// lines the text holds. None for a text that is empty after trimming.
[[nodiscard]] std::optional<Fragment> whole_file_chunk(std::string_view path, const std::string& text);

}  // namespace quarvel
