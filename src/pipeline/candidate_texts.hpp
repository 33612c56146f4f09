// The read-ahead of a revision's changed files and candidates into its source snapshot, before the parse and
// discovery read them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "git/source.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {

// Candidates of a revision whose sizes add up to at most this many bytes are read ahead in one go.
inline constexpr uint64_t CANDIDATE_PRELOAD_BUDGET_BYTES = 67108864;

// Reads the candidates of the snapshot's revision ahead, all in one git child, when their sizes add up to
// at most the preload budget: discovery's strategies and the parse then read them from memory instead of
// asking git for each file again and again. Nothing without a snapshot, or for a run that has stopped.
// Returns how many files were read ahead.
size_t preload_candidate_texts(const SourceSnapshotPtr& snapshot, std::span<const std::string> candidates,
                               Request& run);
// The same for the changed files (absolute paths) at the snapshot's revision, within a budget of their own
// (files of a binary extension, which nothing reads as text, are left to git):
// their parse, and every builder that looks for the files they relate to, then read them from memory
// (kept beside the candidates read ahead later). Returns how many files were read ahead.
size_t preload_changed_texts(const SourceSnapshotPtr& snapshot, std::span<const std::string> changed,
                             Request& run);

}  // namespace quarvel
