// Redacting an impact report before it is disclosed: every text that came from the repository or the
// request (paths, symbols, lines, notes, labels) passes the credential sanitizer.
#pragma once

#include "impact/report.hpp"
#include "sanitize.hpp"

namespace quarvel::impact {

// Sanitizes every text field of the report in place; returns what was replaced.
Redactions redact_impact_report(ImpactReport& report);

}  // namespace quarvel::impact
