// The analytics functions of the module: hotspots, coupling metrics, Mermaid text and the graph summary.
// They read a project graph or quotient graph on the calling thread, with the interpreter attached.
#include "pybridge/project_graph.hpp"

#include "pybridge/args.hpp"
#include "pybridge/context_dict.hpp"
#include "pybridge/frame.hpp"

#include "analytics/hotspots.hpp"
#include "analytics/mermaid.hpp"
#include "analytics/quotient.hpp"
#include "analytics/summary.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarvel::py {
namespace {

void raise_value_error(const Error& error) {
    PyObject* text = str_from_utf8(error.message());
    if (!text) return;
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
}

// The category filter of an `edge_types` list; nullopt with ValueError set for an unknown name.
std::optional<CategoryFilter> category_filter(const std::optional<std::vector<std::string>>& names) {
    std::optional<std::span<const std::string>> view;
    if (names) view = std::span<const std::string>(*names);
    Result<CategoryFilter> filter = edge_type_filter(view);
    if (!filter.ok()) {
        raise_value_error(filter.error());
        return std::nullopt;
    }
    return std::move(filter).value();
}

std::optional<QuotientLevel> level_of(const std::string& text) {
    Result<QuotientLevel> level = parse_quotient_level(text);
    if (!level.ok()) {
        raise_value_error(level.error());
        return std::nullopt;
    }
    return level.value();
}

// Sets `key` of `dict` to `value` (a new reference, consumed); false with an exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

// A list of `n` items made by `make(i)` (each a new reference or null with an exception set).
template <class Make>
PyObject* list_of(size_t n, Make&& make) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        PyObject* item = make(i);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

const char* const kHotspotsParams[] = {"pg", "top", "edge_types"};
const char* const kCouplingParams[] = {"pg", "level", "edge_types"};
const char* const kMermaidParams[] = {"qg", "top_n"};
const char* const kSummaryParams[] = {"pg", "top_n", "level"};

PyObject* hotspots_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"hotspots()", kHotspotsParams, 3, 1};
    PyObject* b[3];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::shared_ptr<const ProjectGraph> graph = extract_project_graph(b[0], "pg");
    if (!graph) return nullptr;
    uint64_t top = 10;
    std::optional<std::vector<std::string>> edge_types;
    if (b[1] && !to_u64(b[1], "top", top)) return nullptr;
    if (b[2] && !to_opt_text_list(b[2], "edge_types", edge_types)) return nullptr;
    std::optional<CategoryFilter> filter = category_filter(edge_types);
    if (!filter) return nullptr;

    // The screened document's rows as (file, score, {"out_degree": n}) tuples.
    const boost::json::array rows = hotspots_document(hotspots(*graph, top, *filter, nullptr));
    return list_of(rows.size(), [&](size_t i) -> PyObject* {
        const boost::json::object& row = rows[i].as_object();
        PyObject* degree = PyDict_New();
        if (!degree) return nullptr;
        if (!set_item(degree, "out_degree", json_to_python(row.at("out_degree")))) {
            Py_DECREF(degree);
            return nullptr;
        }
        PyObject* file = json_to_python(row.at("file"));
        PyObject* score = file ? json_to_python(row.at("score")) : nullptr;
        if (!file || !score) {
            Py_XDECREF(file);
            Py_DECREF(degree);
            return nullptr;
        }
        PyObject* tuple = PyTuple_Pack(3, file, score, degree);
        Py_DECREF(file);
        Py_DECREF(score);
        Py_DECREF(degree);
        return tuple;
    });
}

PyObject* coupling_metrics_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"coupling_metrics()", kCouplingParams, 3, 1};
    PyObject* b[3];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::shared_ptr<const ProjectGraph> graph = extract_project_graph(b[0], "pg");
    if (!graph) return nullptr;
    std::string level_text = "directory";
    std::optional<std::vector<std::string>> edge_types;
    if (b[1] && !to_text(b[1], "level", level_text)) return nullptr;
    if (b[2] && !to_opt_text_list(b[2], "edge_types", edge_types)) return nullptr;
    std::optional<QuotientLevel> level = level_of(level_text);
    if (!level) return nullptr;
    std::optional<CategoryFilter> filter = category_filter(edge_types);
    if (!filter) return nullptr;

    std::vector<ModuleMetrics> records = coupling_metrics(*graph, *level, *filter, nullptr);
    return list_of(records.size(), [&](size_t i) { return new_module_metrics(std::move(records[i])); });
}

PyObject* to_mermaid_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"to_mermaid()", kMermaidParams, 2, 1};
    PyObject* b[2];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::shared_ptr<const QuotientGraph> graph = extract_quotient_graph(b[0], "qg");
    if (!graph) return nullptr;
    uint64_t top_n = 50;
    if (b[1] && !to_u64(b[1], "top_n", top_n)) return nullptr;
    return str_from_utf8(to_mermaid(*graph, top_n, nullptr));
}

PyObject* graph_summary_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"graph_summary()", kSummaryParams, 3, 1};
    PyObject* b[3];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::shared_ptr<const ProjectGraph> graph = extract_project_graph(b[0], "pg");
    if (!graph) return nullptr;
    uint64_t top_n = 10;
    std::string level_text = "fragment";
    if (b[1] && !to_u64(b[1], "top_n", top_n)) return nullptr;
    if (b[2] && !to_text(b[2], "level", level_text)) return nullptr;
    std::optional<QuotientLevel> level = level_of(level_text);
    if (!level) return nullptr;

    return json_to_python(graph_summary_document(graph_summary(*graph, top_n, *level, nullptr)));
}

}  // namespace

PyMethodDef hotspots_def = {"hotspots", fast_method<hotspots_body>(), METH_FASTCALL | METH_KEYWORDS,
                            "hotspots(pg, top=10, edge_types=None)\n--\n\n"};

PyMethodDef coupling_metrics_def = {"coupling_metrics", fast_method<coupling_metrics_body>(),
                                    METH_FASTCALL | METH_KEYWORDS,
                                    "coupling_metrics(pg, level=\"directory\", edge_types=None)\n--\n\n"};

PyMethodDef to_mermaid_def = {"to_mermaid", fast_method<to_mermaid_body>(), METH_FASTCALL | METH_KEYWORDS,
                              "to_mermaid(qg, top_n=50)\n--\n\n"};

PyMethodDef graph_summary_def = {"graph_summary", fast_method<graph_summary_body>(), METH_FASTCALL | METH_KEYWORDS,
                                 "graph_summary(pg, top_n=10, level=\"fragment\")\n--\n\n"};

}  // namespace quarvel::py
