// Change excerpts: the changed lines of a large core fragment with three lines of context around them,
// cut out as a shorter fragment of its own that selection can take instead of the whole.
#pragma once

#include <span>

#include "git/changes.hpp"
#include "util/types.hpp"

namespace quarvel {

// Core fragments shorter than this many lines get no excerpt.
inline constexpr uint32_t EXCERPT_MIN_SPAN_LINES = 12;
// Lines of context kept before the first and after the last changed line.
inline constexpr uint32_t EXCERPT_CONTEXT_LINES = 3;
// An excerpt must cover at most this share of its fragment's span.
inline constexpr double EXCERPT_MAX_SHARE = 0.7;

// The excerpts of the core fragments (kind Excerpt, symbol of the fragment, token count filled), keyed by
// the fragment they shorten. An excerpt never starts or ends inside one of `signatures` (the signature
// fragments of the definitions) that lies in its fragment: it is widened to the signature's lines, so a
// change in a parameter list comes with the whole head from its first line. Nothing when the fragments, the
// core set or the hunks are empty.
[[nodiscard]] FragmentIdMap<Fragment> change_excerpts(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                                      std::span<const git::Hunk> hunks,
                                                      std::span<const Fragment> signatures = {});

}  // namespace quarvel
