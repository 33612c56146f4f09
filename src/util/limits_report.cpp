/*
 * Sorts the limit reasons of a run into those that cut its result short and those that merely
 * applied as caps, then reports them with the affected files. limits_summary does the sorting,
 * limits_report adds a status, the counters and the lossy files, and limits_report_to_value turns
 * that into JSON. The run's state is read through snapshots of the stop token, so the lists can be
 * consumed freely here.
 */
#include "limits_report.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include "json_fields.hpp"
#include "util/json.hpp"

namespace quarvel {

namespace {

// Bit n of the mask stands for reason number n: 0xFD38 shifted right by 4 is odd, so reason 4
// always cuts short, while shifted by 6 it is even, so reason 6 is a cap.
bool always_cut_short(LimitReason r) { return (ALWAYS_CUT_SHORT_MASK >> static_cast<unsigned>(r)) & 1u; }

// Relies on the numbering of LimitReason: values 0 to 2 are the per-file reasons, and renumbering
// the enum changes what this accepts.
bool is_per_file(LimitReason r) { return static_cast<unsigned>(r) <= 2; }

}  // namespace

LimitsSummary limits_summary(const StopToken& stop, const std::vector<LimitReason>& extra,
                             const PathFilter& filter) {
    // A reason present in both sources is reported once, and the set's order makes both result
    // lists ascending.
    std::set<LimitReason> merged;
    for (auto r : stop.reasons_snapshot()) merged.insert(r);
    for (auto r : extra) merged.insert(r);

    // The filter is asked of a file only when its answer is needed, and once: it may read the file, and a
    // stopped request's list runs to many files of which a result names twenty.
    std::vector<std::pair<std::string, LimitReason>> entries = limited_files_snapshot(stop);
    // One slot per entry: -1 not asked yet, 0 rejected, 1 accepted.
    std::vector<int8_t> passes(entries.size(), -1);
    const auto kept = [&](size_t i) {
        // An empty std::function throws when called, so its absence is tested first and counts as
        // acceptance.
        if (passes[i] < 0) passes[i] = !filter || filter(entries[i].first) ? 1 : 0;
        return passes[i] == 1;
    };

    LimitsSummary s;
    for (auto r : merged) {
        if (is_per_file(r)) {
            bool carried = false;
            // A per-file reason cuts the result short only if a file that carries it passes the
            // filter; otherwise it is a cap. The reason is compared before kept(i), so unrelated
            // files are not filtered.
            for (size_t i = 0; i < entries.size() && !carried; ++i) carried = entries[i].second == r && kept(i);
            (carried ? s.limit_reasons : s.capped).push_back(r);
        } else if (always_cut_short(r)) {
            s.limit_reasons.push_back(r);
        } else {
            s.capped.push_back(r);
        }
    }
    // Runs after the sorting, since a file is listed only if its reason ended up in limit_reasons.
    // The path is moved out after the filter has seen it.
    for (size_t i = 0; i < entries.size() && s.limited_files.size() < MAX_LIMITED_FILES; ++i) {
        if (std::find(s.limit_reasons.begin(), s.limit_reasons.end(), entries[i].second) != s.limit_reasons.end() &&
            kept(i))
            s.limited_files.push_back(std::move(entries[i]));
    }
    return s;
}

std::optional<LimitsReport> limits_report(const StopToken& stop, const RequestCounters& counters, const std::vector<LimitReason>& extra,
                                          const PathFilter& filter) {
    LimitsSummary s = limits_summary(stop, extra, filter);
    if (s.limit_reasons.empty() && s.capped.empty()) return std::nullopt;
    LimitsReport r;
    // Worked out before limit_reasons is moved into the report. With caps alone the status stays
    // "complete".
    bool degraded = std::find(s.limit_reasons.begin(), s.limit_reasons.end(),
                              LimitReason::EvidenceBudgetExceeded) != s.limit_reasons.end();
    r.status = degraded ? "degraded" : (!s.limit_reasons.empty() ? "partial" : "complete");
    r.limit_reasons = std::move(s.limit_reasons);
    r.capped = std::move(s.capped);
    r.limited_files = std::move(s.limited_files);
    r.resources = counters.snapshot(stop);
    // A fresh snapshot, because the summary's list is filtered and stops at 20; the lossy files
    // are subject to neither.
    for (auto& entry : limited_files_snapshot(stop))
        if (entry.second == LimitReason::NonUtf8Content) r.lossy_files.push_back(std::move(entry.first));
    return r;
}

void write_limit_reason(LimitReason reason, std::string& out) { json::append_string(out, limit_reason_name(reason)); }

// Names and values are paired by index, so both lists must keep the same order and length.
boost::json::object resource_limits_to_value(const ResourceLimits& limits) {
    boost::json::object o;
    o.reserve(RESOURCE_LIMIT_FIELD_NAMES.size());
    auto values = resource_limit_values(limits);
    for (size_t i = 0; i < values.size(); ++i) write_u64_field(o, RESOURCE_LIMIT_FIELD_NAMES[i], values[i]);
    return o;
}

void write_resource_limits(const ResourceLimits& limits, std::string& out) {
    json::write(out, resource_limits_to_value(limits), json::ExponentForm::Bare);
}

// Members appear in the order they are written here. Empty lists are left out rather than written
// as empty arrays, but resources is present even when its counters are zero.
boost::json::object limits_report_to_value(const LimitsReport& report) {
    boost::json::object o;
    write_str_field(o, "status", report.status);
    if (!report.limit_reasons.empty()) write_limit_reasons_field(o, "limit_reasons", report.limit_reasons);
    if (!report.capped.empty()) write_limit_reasons_field(o, "capped", report.capped);
    if (!report.limited_files.empty()) write_limited_files_field(o, report.limited_files);
    boost::json::object res;
    res.reserve(5);
    write_u64_field(res, "source_bytes", report.resources.source_bytes);
    write_u64_field(res, "parsed_files", report.resources.parsed_files);
    write_u64_field(res, "candidate_files", report.resources.candidate_files);
    write_u64_field(res, "edge_contributions", report.resources.edge_contributions);
    write_u64_field(res, "final_edges", report.resources.final_edges);
    write_value_field(o, "resources", std::move(res));
    if (!report.lossy_files.empty()) write_string_list_field(o, "lossy_files", report.lossy_files);
    return o;
}

}  // namespace quarvel
