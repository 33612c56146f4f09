// The scoring modes: how a request ranks the fragments of its graph. Their names are the request's
// `scoring_mode` texts and the Python module's SCORING_MODES list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarvel {

enum class ScoringMode : uint8_t { Ppr = 0, Ego = 1, Bm25 = 2, Rrf = 3, Pit = 4 };

inline constexpr std::array<std::string_view, 5> SCORING_MODE_NAMES = {"ppr", "ego", "bm25", "rrf", "pit"};

// The mode of a request that names none.
inline constexpr ScoringMode DEFAULT_SCORING_MODE = ScoringMode::Ego;

[[nodiscard]] constexpr std::string_view scoring_mode_name(ScoringMode m) noexcept {
    auto i = static_cast<size_t>(m);
    return i < SCORING_MODE_NAMES.size() ? SCORING_MODE_NAMES[i] : std::string_view{};
}

// Exact (already lower-cased) name to mode.
[[nodiscard]] constexpr std::optional<ScoringMode> scoring_mode_from_name(std::string_view name) noexcept {
    for (size_t i = 0; i < SCORING_MODE_NAMES.size(); ++i)
        if (SCORING_MODE_NAMES[i] == name) return static_cast<ScoringMode>(i);
    return std::nullopt;
}

}  // namespace quarvel
