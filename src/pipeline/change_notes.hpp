// One note per changed file: the class of its change ("content", "unknown", "mechanical", "generated",
// "layout") and the reason, judged from its hunks, the diff's per-file summaries and its first fragment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/change_class.hpp"
#include "git/changes.hpp"
#include "util/repo_path.hpp"
#include "util/types.hpp"

namespace quarvel {

// Change class numbers (names in CHANGE_CLASS_NAMES).
inline constexpr uint8_t CHANGE_CLASS_CONTENT = 0;
inline constexpr uint8_t CHANGE_CLASS_UNKNOWN = 1;
inline constexpr uint8_t CHANGE_CLASS_MECHANICAL = 2;
inline constexpr uint8_t CHANGE_CLASS_GENERATED = 3;
inline constexpr uint8_t CHANGE_CLASS_LAYOUT = 4;

// One note per changed file, in their order. `summaries` may be empty (the file is
// then judged by its hunks alone) and so may `fragments` (no generated-header test).
[[nodiscard]] std::vector<ChangeNote> ignored_change_notes(std::string_view root,
                                                           std::span<const AbsPath> changed_files,
                                                           std::span<const git::Hunk> hunks,
                                                           std::span<const ChangeRun> summaries,
                                                           std::span<const Fragment> fragments);

}  // namespace quarvel
