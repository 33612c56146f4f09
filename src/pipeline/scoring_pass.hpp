// The scoring pass: one request from its arguments to a scored state. Checks the environment, creates the
// request (its environment current for the pass), opens the repository, collects the change set, parses the changed
// files, lists and reads the candidates, discovers related files, parses them and scores every fragment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "git/error.hpp"
#include "pipeline/change_set.hpp"
#include "pipeline/scored_state.hpp"
#include "util/scoring_mode.hpp"
#include "util/result.hpp"
#include "util/request_services.hpp"

namespace quarvel {

// A failure of a request: a git failure keeps its identity (the bridge raises it as GitError), anything
// else is an engine error with its message.
struct PipelineError {
    std::optional<git::GitError> git;
    Error engine;

    [[nodiscard]] static PipelineError from_git(git::GitError error) { return PipelineError{std::move(error), {}}; }
    [[nodiscard]] static PipelineError from_engine(Error error) {
        return PipelineError{std::nullopt, std::move(error)};
    }
    [[nodiscard]] std::string message() const { return git ? git->message() : engine.message(); }
};

template <class T>
using PipelineResult = Result<T, PipelineError>;

// `paths` restricts the analysis (empty: the whole repository); `impact` adds the reverse-reference
// discovery of the impact road. How many discovered files the run reads, parses and links follows the change
// alone (see discovery_allowance), so every budget later selected from the state sees the same discovery. A
// run that reaches its deadline or is cancelled returns what it has, the reason recorded in the state's run
// context.
[[nodiscard]] PipelineResult<ScoredState> compute_scored_state_pass(std::string_view root_dir,
                                                                    const AnalysisTarget& target,
                                                                    std::span<const std::string> paths, double alpha,
                                                                    ScoringMode mode, uint64_t timeout, bool impact);
// The same under the request the caller made: its deadline, cancellation and
// limits bound the pass (`timeout` is still the request's own, as the effective configuration names it).
[[nodiscard]] PipelineResult<ScoredState> compute_scored_state_pass(const RequestPtr& run, std::string_view root_dir,
                                                                    const AnalysisTarget& target,
                                                                    std::span<const std::string> paths, double alpha,
                                                                    ScoringMode mode, uint64_t timeout, bool impact);

// The state of a run whose change left nothing to analyse: the "ego" options with the default alpha,
// the deleted and renamed files of the range and its provenance input; the caller adds the empty change
// set's lists, the notes and the header tokens.
[[nodiscard]] PipelineResult<ScoredState> nothing_to_analyse_state(std::string_view root,
                                                                   std::optional<std::string_view> range,
                                                                   std::span<const std::string> paths, uint64_t timeout,
                                                                   const RequestPtr& run);

// The shortest decimal that reads back to the value ("1" for 1.0, "-0.5", "1e300"), "NaN", "inf" or "-inf".
[[nodiscard]] std::string shortest_decimal(double value);

// The same digits never with an exponent: "-100000000000000000000" for -1e20, "0.0000001" for 1e-7.
[[nodiscard]] std::string plain_decimal(double value);

// The alpha check of a request: 0 < alpha < 1, else "alpha must be in (0, 1), got <alpha>".
[[nodiscard]] Status<> check_alpha(double alpha);

// The tau check of every road that selects, made before any git command: a given tau is finite and >= 0
// (-0.0 passes), else "tau must be a finite value >= 0, got <tau>"; an absent one passes.
[[nodiscard]] Status<> check_tau(std::optional<double> tau);

}  // namespace quarvel
