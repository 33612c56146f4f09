// One note per changed file: the class of its change ("content", "unknown", "mechanical", "generated",
// "layout") and the reason, judged from its hunks, the diff's per-file summaries and its first fragment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "change_class.hpp"
#include "git/changes.hpp"
#include "types.hpp"

namespace quarvel {

// Change classes by number, as the documents name them.
inline constexpr std::array<std::string_view, 5> CHANGE_CLASS_NAMES = {"content", "unknown", "mechanical",
                                                                       "generated", "layout"};
inline constexpr uint8_t CHANGE_CLASS_CONTENT = 0;
inline constexpr uint8_t CHANGE_CLASS_UNKNOWN = 1;
inline constexpr uint8_t CHANGE_CLASS_MECHANICAL = 2;
inline constexpr uint8_t CHANGE_CLASS_GENERATED = 3;
inline constexpr uint8_t CHANGE_CLASS_LAYOUT = 4;

[[nodiscard]] constexpr std::string_view change_class_name(uint8_t number) noexcept {
    return number < CHANGE_CLASS_NAMES.size() ? CHANGE_CLASS_NAMES[number] : std::string_view{};
}

struct ChangeNote {
    std::string path;    // root-relative, lossy UTF-8
    ChangeClass change;  // its class number and reason text
    [[nodiscard]] uint8_t class_number() const noexcept { return change.number; }
    [[nodiscard]] std::string_view class_name() const noexcept { return change_class_name(change.number); }
    [[nodiscard]] std::string_view reason() const noexcept { return change.text; }
    friend bool operator==(const ChangeNote&, const ChangeNote&) = default;
};

// One note per changed file (root-joined paths), in their order. `summaries` may be empty (the file is
// then judged by its hunks alone) and so may `fragments` (no generated-header test).
[[nodiscard]] std::vector<ChangeNote> ignored_change_notes(std::string_view root,
                                                           std::span<const std::string> changed_files,
                                                           std::span<const git::Hunk> hunks,
                                                           std::span<const ChangeRun> summaries,
                                                           std::span<const Fragment> fragments);

}  // namespace quarvel
