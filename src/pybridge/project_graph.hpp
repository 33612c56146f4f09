// The project-graph functions and classes of the module: the whole-repository graph, its quotient graphs,
// exports and analytics, with the argument extraction and record wrapping they share.
#pragma once

#include "pybridge/compat.hpp"

#include <memory>

#include "analytics/coupling.hpp"
#include "project_graph.hpp"

namespace quarvel::py {

// Method records, in registration order.
extern PyMethodDef build_project_graph_def;
extern PyMethodDef hotspots_def;
extern PyMethodDef coupling_metrics_def;
extern PyMethodDef quotient_graph_def;
extern PyMethodDef to_mermaid_def;
extern PyMethodDef graph_to_json_string_def;
extern PyMethodDef graph_to_graphml_string_def;
extern PyMethodDef graph_summary_def;

// The classes (created once per process on first need).
[[nodiscard]] PyObject* project_graph_type();
[[nodiscard]] PyObject* quotient_graph_type();
[[nodiscard]] PyObject* module_metrics_type();

// The graph inside a `pg` argument: a shared hold on it for as long as the caller keeps the pointer.
// Anything but a PyProjectGraph raises TypeError noted with the parameter and gives null.
[[nodiscard]] std::shared_ptr<const ProjectGraph> extract_project_graph(PyObject* obj, const char* param);

// A new PyQuotientGraph owning the graph.
[[nodiscard]] PyObject* new_quotient_graph(QuotientGraph&& graph);

// The quotient graph inside a `qg` argument (shared hold), or null with TypeError noted with the parameter.
[[nodiscard]] std::shared_ptr<const QuotientGraph> extract_quotient_graph(PyObject* obj, const char* param);

// A new PyModuleMetrics owning the record.
[[nodiscard]] PyObject* new_module_metrics(ModuleMetrics&& record);

}  // namespace quarvel::py
