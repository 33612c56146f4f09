/*
 * Turns the limits a run hit into a summary, a status report and JSON. limits_summary merges the
 * run's reasons with the caller's and sorts each into limit_reasons or capped; limits_report
 * builds on it, adding the status, the counters and the lossy files, and gives none when both
 * lists are empty. limits_report_to_value then renders that report. The path filter shapes the
 * summary: a per-file reason counts as a limit only through a file the filter keeps.
 */
#include "limits_report.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <boost/json/array.hpp>

namespace quarvel {

namespace {

// The mask has one bit per reason, placed by the enum's numeric value, so renumbering LimitReason
// changes which reasons it selects.
bool always_cut_short(LimitReason r) { return (ALWAYS_CUT_SHORT_MASK >> static_cast<unsigned>(r)) & 1u; }

// Relies on the per-file reasons holding the enum values 0 to 2; a new value placed among them
// shifts this test.
bool is_per_file(LimitReason r) { return static_cast<unsigned>(r) <= 2; }

boost::json::array reasons_array(const std::vector<LimitReason>& reasons) {
    boost::json::array a;
    for (auto r : reasons) a.emplace_back(boost::json::string_view(limit_reason_name(r)));
    return a;
}

}  // namespace

LimitsSummary limits_summary(const RunContext& context, const std::vector<LimitReason>& extra,
                             const PathFilter& filter) {
    // The set drops a reason reported by both sources and fixes the output order to the enum's
    // order.
    std::set<LimitReason> merged;
    for (auto r : context.reasons_snapshot()) merged.insert(r);
    for (auto r : extra) merged.insert(r);

    std::vector<std::pair<std::string, LimitReason>> kept;
    // An empty filter keeps every file.
    for (auto& entry : limited_files_snapshot(context))
        if (!filter || filter(entry.first)) kept.push_back(std::move(entry));

    LimitsSummary s;
    for (auto r : merged) {
        if (is_per_file(r)) {
            // If the filter removed all files carrying this reason, the reason is still reported,
            // but as capped.
            bool carried = std::any_of(kept.begin(), kept.end(), [&](const auto& e) { return e.second == r; });
            (carried ? s.limit_reasons : s.capped).push_back(r);
        } else if (always_cut_short(r)) {
            s.limit_reasons.push_back(r);
        } else {
            s.capped.push_back(r);
        }
    }
    for (auto& entry : kept) {
        // Entries past the maximum are dropped in snapshot order, without a count of how many.
        if (s.limited_files.size() >= MAX_LIMITED_FILES) break;
        // Each file listed has a reason that is also in limit_reasons; an entry whose reason is
        // missing there is left out.
        if (std::find(s.limit_reasons.begin(), s.limit_reasons.end(), entry.second) != s.limit_reasons.end())
            s.limited_files.push_back(std::move(entry));
    }
    return s;
}

std::optional<LimitsReport> limits_report(const RunContext& context, const std::vector<LimitReason>& extra,
                                          const PathFilter& filter) {
    LimitsSummary s = limits_summary(context, extra, filter);
    if (s.limit_reasons.empty() && s.capped.empty()) return std::nullopt;
    LimitsReport r;
    bool degraded = std::find(s.limit_reasons.begin(), s.limit_reasons.end(),
                              LimitReason::EvidenceBudgetExceeded) != s.limit_reasons.end();
    // An exceeded evidence budget outranks the other reasons, and capped reasons alone leave the
    // status at "complete".
    r.status = degraded ? "degraded" : (!s.limit_reasons.empty() ? "partial" : "complete");
    r.limit_reasons = std::move(s.limit_reasons);
    r.capped = std::move(s.capped);
    r.limited_files = std::move(s.limited_files);
    r.resources = resource_counters_snapshot(context);
    for (auto& entry : limited_files_snapshot(context))
        if (entry.second == LimitReason::NonUtf8Content) r.lossy_files.push_back(std::move(entry.first));
    return r;
}

void write_limit_reason(LimitReason reason, std::string& out) {
    out.push_back('"');
    out.append(limit_reason_name(reason));  // names are plain ASCII words
    out.push_back('"');
}

boost::json::object resource_limits_to_value(const ResourceLimits& limits) {
    boost::json::object o;
    auto values = resource_limit_values(limits);
    // Value i belongs to field name i, so the two lists must keep the same order and length.
    for (size_t i = 0; i < values.size(); ++i)
        o.emplace(boost::json::string_view(RESOURCE_LIMIT_FIELD_NAMES[i]), static_cast<std::uint64_t>(values[i]));
    return o;
}

void write_resource_limits(const ResourceLimits& limits, std::string& out) {
    auto values = resource_limit_values(limits);
    out.push_back('{');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        out.append(RESOURCE_LIMIT_FIELD_NAMES[i]);
        out.append("\":");
        // An unsigned 64-bit number has at most 20 decimal digits, so the buffer has room and the
        // conversion's error code is not looked at.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, values[i]);
        out.append(buf, res.ptr);
    }
    out.push_back('}');
}

boost::json::object limits_report_to_value(const LimitsReport& report) {
    boost::json::object o;
    o.emplace("status", boost::json::string_view(report.status));
    // Empty lists are left out of the object instead of being written as empty arrays; "status"
    // and "resources" are present in every report.
    if (!report.limit_reasons.empty()) o.emplace("limit_reasons", reasons_array(report.limit_reasons));
    if (!report.capped.empty()) o.emplace("capped", reasons_array(report.capped));
    if (!report.limited_files.empty()) {
        boost::json::array files;
        for (const auto& [path, reason] : report.limited_files) {
            boost::json::object f;
            f.emplace("path", boost::json::string_view(path));
            f.emplace("reason", boost::json::string_view(limit_reason_name(reason)));
            files.emplace_back(std::move(f));
        }
        o.emplace("limited_files", std::move(files));
    }
    boost::json::object res;
    res.emplace("source_bytes", static_cast<std::uint64_t>(report.resources.source_bytes));
    res.emplace("parsed_files", static_cast<std::uint64_t>(report.resources.parsed_files));
    res.emplace("candidate_files", static_cast<std::uint64_t>(report.resources.candidate_files));
    res.emplace("edge_contributions", static_cast<std::uint64_t>(report.resources.edge_contributions));
    res.emplace("final_edges", static_cast<std::uint64_t>(report.resources.final_edges));
    o.emplace("resources", std::move(res));
    if (!report.lossy_files.empty()) {
        boost::json::array lossy;
        for (const auto& p : report.lossy_files) lossy.emplace_back(boost::json::string_view(p));
        o.emplace("lossy_files", std::move(lossy));
    }
    return o;
}

}  // namespace quarvel
