// The heads of definitions: a piece of a definition's body is shown with the line that names the
// definition, or not at all. The index finds, for a piece, the definition it belongs to and that
// definition's head (its signature fragment, or its first lines when no signature ends above the piece);
// the selection passes take a piece and its head together, and `mend_pieces` shows such definitions whole
// where the budget left holds them and mends whatever selection still shows a body without its head. A
// piece that names nothing (a lone `}` or a bare `return x;`) is never taken on its own.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/interval.hpp"
#include "util/types.hpp"

namespace quarvel {

// Per file that holds a chunk (of the candidates or of the scored state's other fragments), the
// definitions of more than one line there, each with the signature fragment at its place (path, first
// line) when there is one, by first line (the wider first among equals).
class HeadIndex {
public:
    struct Head {
        const Fragment* definition = nullptr;
        const Fragment* signature = nullptr;  // none: the definition's first lines are its head
    };

    // `excerpts`: the change's excerpts, pieces of the changed definitions' bodies whose files are indexed
    // too.
    HeadIndex(std::span<const Fragment> candidates, std::span<const Fragment> state_fragments,
              std::span<const Fragment> excerpts = {});

    // For a piece of a definition's body (a chunk, an excerpt of the change, or an anonymous function such
    // as an arrow function given to a constant): the innermost definition
    // holding its lines below the definition's own first line. None for any other fragment, or when no
    // definition holds the piece.
    [[nodiscard]] std::optional<Head> head_of(const Fragment& piece) const;

    // The definition a signature fragment stands for (the widest of those starting on its line and ending
    // below it); none for any other fragment.
    [[nodiscard]] const Fragment* definition_signed_by(const Fragment& signature) const;

    // Whether a fragment of the index holds the definition's first line.
    [[nodiscard]] static bool shown(const Head& head, const IntervalIndex& index);

    // The fragment that shows the head above a piece starting on `piece_start` (below the definition's
    // first line), repeating no lines of the index: the signature when it ends above the piece and repeats
    // none; else the definition's lines from its first up to the signature's last (its first alone without
    // a signature), stopping above the piece, when they repeat none; else its first line alone.
    [[nodiscard]] static std::optional<Fragment> head_fragment(const Head& head, uint32_t piece_start,
                                                               const IntervalIndex& index);

    // What a fragment needs to be shown beside the index: none when it is no piece of a definition's body or
    // the definition's first line is shown already; else the definition, with the fragment that shows its
    // head (head_fragment; none when no head of any tokens can be shown, and the piece then cannot be shown).
    struct NeededHead {
        Head of;
        std::optional<Fragment> fragment;
    };
    [[nodiscard]] std::optional<NeededHead> needed_head(const Fragment& piece, const IntervalIndex& index) const;

private:
    boost::unordered_flat_map<std::string_view, std::vector<Head>, StringHash, StringEq> by_path_;
};

// Whether a fragment is a piece (a chunk) in which no name occurs: every identifier of it is a keyword of
// the common languages, as in a lone `}` or a bare `return x;`. Such a piece says nothing on its own.
[[nodiscard]] bool names_nothing(const Fragment& f);

// Mends a finished selection, in three steps. Pieces that name nothing are taken out. A definition shown
// through pieces of its body, or through its signature alone, is shown whole instead where the budget left,
// with the tokens of the selected fragments inside it (its pieces and head), holds it and it repeats no other
// selected line (the cheapest first). Then every definition still shown through pieces is shown with its
// head: for each one whose first line no selected fragment holds, those with a piece of the change (of
// `core_ids`, or an excerpt) first, each in the order its first selected piece has, the head (head_fragment above
// its first selected piece) is appended when it fits what `budget` leaves; otherwise its pieces are taken
// out, which frees their tokens, and what they free is spent again on the definitions it then holds whole.
// The change's own fragments (`core_ids`) are never taken out or replaced. The heads appended for the
// change's own pieces (or its excerpts) are added to `changed_heads`, when given: they belong to the changed
// definition. Returns the tokens of the pieces taken out.
uint64_t mend_pieces(std::vector<Fragment>& selected, const HeadIndex& heads, const FragmentIdSet& core_ids,
                     uint32_t budget, FragmentIdSet* changed_heads = nullptr);

// The fill that spends what the budget leaves on definitions shown in part: a definition shown through pieces
// of its body or through its signature alone is shown whole, in place of its first fragment inside it, where
// what `budget` leaves, with the tokens of the selected fragments inside it, holds it and it then repeats no
// other selected line; the cheapest first. A definition holding a fragment of the change (`core_ids`, or an
// excerpt) is never replaced. Returns the tokens it spent.
uint64_t show_whole_where_it_fits(std::vector<Fragment>& selected, const HeadIndex& heads,
                                  const FragmentIdSet& core_ids, uint32_t budget);

}  // namespace quarvel
