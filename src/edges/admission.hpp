// File admission by edges: which fragments lie within two hops of the seeds over strong edges, and over
// heavy edges of the semantic, configuration, document and test categories. The scorers keep the file
// paths of the admitted fragments for the selection stage.
#pragma once

#include <optional>

#include "graph.hpp"
#include "util/knobs.hpp"
#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::knob {
// "0" turns file admission off (read before each admission walk).
inline constexpr Knob FILE_ADMISSION = text_knob("QUARVEL_FILE_ADMISSION", KnobParse::Switch, "0");
}

namespace quarvel::edges {

struct AdmissionSets {
    std::optional<FragmentIdSet> strong_admitted;    // none when admission is switched off
    std::optional<FragmentIdSet> weighted_admitted;  // none when admission is switched off
};

// Walk 2 counts an edge above this weight (strictly).
inline constexpr double ADMISSION_MIN_WEIGHT = 0.05;

// The two walks from the seeds (the keys of `seed_weights`). QUARVEL_FILE_ADMISSION is read before each
// walk; exactly "0" skips it. A walk over many records is given up once `stop` (none: never) says its run
// must stop: nothing is then admitted by the walks, as when they are switched off (what a stopped request
// scores is cut to its finish anyway).
[[nodiscard]] AdmissionSets admit_files_by_edges(const AssembledEdges& edges, const ScoreMap& seed_weights,
                                                 const StopToken* stop = nullptr);

// What the scorers keep: the paths of the strong and of the weighted admitted fragments, each absent when
// its walk was switched off and empty when nothing was admitted.
[[nodiscard]] AdmittedFiles admitted_files(const AdmissionSets& sets);

}  // namespace quarvel::edges
