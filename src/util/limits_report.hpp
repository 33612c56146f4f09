// What a result says about limits: the reasons that cut work short, the caps that applied, the files
// affected, an overall status, and the run's counters; plus the JSON forms of reasons and limits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "request_services.hpp"

namespace quarvel {

// Reasons that always cut work short, as a bit mask over the reason numbers.
inline constexpr uint32_t ALWAYS_CUT_SHORT_MASK = 0xFD38;
// At most this many limited files are listed.
inline constexpr size_t MAX_LIMITED_FILES = 20;

using PathFilter = std::function<bool(std::string_view)>;

struct LimitsSummary {
    std::vector<LimitReason> limit_reasons;  // ascending
    std::vector<LimitReason> capped;         // ascending
    std::vector<std::pair<std::string, LimitReason>> limited_files;  // at most 20, set order
};

struct LimitsReport {
    std::string status;  // "complete", "partial" or "degraded"
    std::vector<LimitReason> limit_reasons;
    std::vector<LimitReason> capped;
    std::vector<std::pair<std::string, LimitReason>> limited_files;
    ResourceCounters resources;
    std::vector<std::string> lossy_files;
};

// `filter` may be empty, which accepts every path.
[[nodiscard]] LimitsSummary limits_summary(const StopToken& stop, const std::vector<LimitReason>& extra,
                                           const PathFilter& filter);
// None when both reason lists are empty.
[[nodiscard]] std::optional<LimitsReport> limits_report(const StopToken& stop, const RequestCounters& counters,
                                                        const std::vector<LimitReason>& extra,
                                                        const PathFilter& filter);

// Appends the reason's name as a JSON string ("\"deadline\"").
void write_limit_reason(LimitReason reason, std::string& out);
// The nine limits as unsigned members, in field order.
[[nodiscard]] boost::json::object resource_limits_to_value(const ResourceLimits& limits);
// The same object as compact text: {"max_wall_secs":300,...} with no spaces.
void write_resource_limits(const ResourceLimits& limits, std::string& out);
// The JSON form of a report: status, then the non-empty lists, resources, then lossy_files when not empty.
[[nodiscard]] boost::json::object limits_report_to_value(const LimitsReport& report);

}  // namespace quarvel
