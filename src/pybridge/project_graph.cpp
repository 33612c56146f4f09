// Project-graph objects and exports: build_project_graph builds the whole-repository graph off the
// interpreter and wraps it in a PyProjectGraph; quotient_graph folds it into a PyQuotientGraph; the JSON and
// GraphML exports write it at one level. Objects are immutable: every call that reads one holds the graph
// by a shared pointer (an atomic count), so any number of threads may read it at once.
#include "pybridge/project_graph.hpp"

#include "pybridge/args.hpp"
#include "pybridge/frame.hpp"

#include "analytics/graph_export.hpp"
#include "analytics/graphml.hpp"
#include "analytics/quotient.hpp"
#include "util/pool.hpp"
#include "util/sanitize.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::py {
namespace {

// ---------------------------------------------------------------------------------------------
// Object layouts: a counted pointer to an immutable record (or the record itself for the metrics).

template <class T>
struct HolderObject {
    // The object header has to be the first member: `as` reinterprets a PyObject pointer as a
    // pointer to this struct, and the interpreter reads the reference count and type from the same
    // address.
    PyObject_HEAD
    std::shared_ptr<const T> value;
};

using ProjectGraphObject = HolderObject<ProjectGraph>;
using QuotientGraphObject = HolderObject<QuotientGraph>;

// The record sits inside the object instead of behind a shared pointer, so it lives exactly as
// long as the Python object does and mm_dealloc destroys it directly.
struct ModuleMetricsObject {
    PyObject_HEAD
    ModuleMetrics value;
};

// An unchecked cast. The type has to be settled beforehand: slot and getter functions receive
// `self` through their own class, and the extract functions run check_instance before they cast.
template <class Object>
Object* as(PyObject* self) {
    return reinterpret_cast<Object*>(self);
}

// Tears an instance down in a fixed order: hand over the shared pointer, destroy the member, free
// the memory, then drop the type. Any class whose object has a `value` member set up by new_holder
// can use it.
template <class Object>
void holder_dealloc(PyObject* self) {
    // Read before anything is freed, because `self` can no longer be touched after tp_free and the
    // type is still needed on the last line.
    PyTypeObject* type = Py_TYPE(self);
    using Value = decltype(as<Object>(self)->value);
    // A graph of millions of nodes takes seconds to free: the last holder's share goes to the pool's freeing
    // thread, so that dropping the object never holds up the interpreter.
    pool::release_later(std::move(as<Object>(self)->value));
    // tp_free returns raw memory and runs no C++ destructor, so the member is destroyed by hand
    // even though its content was moved out just above.
    as<Object>(self)->value.~Value();
    type->tp_free(self);
    // Classes made from a PyType_Spec are heap types, and each instance owns a reference to its
    // type, taken by tp_alloc. Without this release the type's count would grow with every object
    // created.
    Py_DECREF(type);
}

// A new instance of `type_obj` whose `value` member is constructed from `value`.
template <class Object, class V>
PyObject* new_holder(PyObject* type_obj, V&& value) {
    // A null type means the class lookup failed, so callers can pass the result of
    // project_graph_type() or quotient_graph_type() along without checking it first.
    if (!type_obj) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
    // tp_alloc gives zeroed memory and runs no constructor, so `value` is built in place below
    // before anyone else sees the object; holder_dealloc relies on finding a constructed member.
    PyObject* self = type->tp_alloc(type, 0);
    // At this point nothing has been moved out of `value`, so a failed allocation leaves the graph
    // with the caller's pointer, which frees it as usual.
    if (!self) return nullptr;
    using Value = decltype(as<Object>(self)->value);
    ::new (&as<Object>(self)->value) Value(std::forward<V>(value));
    return self;
}

PyObject* count_value(uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

// ---------------------------------------------------------------------------------------------
// PyProjectGraph.

PyObject* pg_fragment_count(PyObject* self, void*) {
    // The local copy is a hold of the getter's own, so the graph stays alive until the count has
    // been read. The other graph getters and pg_repr do the same.
    std::shared_ptr<const ProjectGraph> g = as<ProjectGraphObject>(self)->value;
    return count_value(g->fragments.size());
}
PyObject* pg_node_count(PyObject* self, void*) {
    std::shared_ptr<const ProjectGraph> g = as<ProjectGraphObject>(self)->value;
    return count_value(g->graph.node_count());
}
PyObject* pg_edge_count(PyObject* self, void*) {
    std::shared_ptr<const ProjectGraph> g = as<ProjectGraphObject>(self)->value;
    return count_value(g->graph.edge_count());
}
PyObject* pg_root_dir(PyObject* self, void*) {
    std::shared_ptr<const ProjectGraph> g = as<ProjectGraphObject>(self)->value;
    return str_from_utf8(g->root_dir.native());
}
PyObject* pg_repr(PyObject* self) {
    std::shared_ptr<const ProjectGraph> g = as<ProjectGraphObject>(self)->value;
    // For a graph with 3 fragments, 3 nodes and 2 edges the text is `ProjectGraph(fragments=3,
    // nodes=3, edges=2)`; the class name appears here without its Py prefix.
    const std::string text = "ProjectGraph(fragments=" + std::to_string(g->fragments.size()) +
                             ", nodes=" + std::to_string(g->graph.node_count()) +
                             ", edges=" + std::to_string(g->graph.edge_count()) + ")";
    return str_from_utf8(text);
}

// The null in the setter column makes each attribute read-only, so assigning to one raises
// AttributeError. The all-null row ends the table and has to stay last. The created class keeps
// pointing into this array, which is why it has static storage.
PyGetSetDef pg_getset[] = {
    {"fragment_count", pg_fragment_count, nullptr, nullptr, nullptr},
    {"node_count", pg_node_count, nullptr, nullptr, nullptr},
    {"edge_count", pg_edge_count, nullptr, nullptr, nullptr},
    {"root_dir", pg_root_dir, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slot functions are stored as untyped pointers, so the compiler can't check their signatures: the
// dealloc entry must name the holder_dealloc instance for this very object struct. The zero entry
// ends the list.
PyType_Slot pg_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<ProjectGraphObject>)},
    {Py_tp_getset, pg_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&pg_repr)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
// The instance size must be that of the struct `as` casts to, since tp_alloc reserves exactly this
// much. The 0 after it says that instances have no variable-length part.
PyType_Spec pg_spec = {"builtins.PyProjectGraph", sizeof(ProjectGraphObject), 0, kClassFlags | kNotConstructible,
                       pg_slots};
// Null until the class is first asked for, so code should go through project_graph_type() and not
// read this variable itself.
PyObject* g_project_graph_type = nullptr;

// ---------------------------------------------------------------------------------------------
// PyQuotientGraph.

PyObject* qg_node_count(PyObject* self, void*) {
    std::shared_ptr<const QuotientGraph> q = as<QuotientGraphObject>(self)->value;
    return count_value(q->nodes.size());
}
PyObject* qg_edge_count(PyObject* self, void*) {
    std::shared_ptr<const QuotientGraph> q = as<QuotientGraphObject>(self)->value;
    return count_value(q->edges.size());
}

// Read-only attributes again, closed by the all-null row. Both counts are sizes of the folded
// graph's own containers, so they describe the groups and not the fragments they were folded from.
PyGetSetDef qg_getset[] = {
    {"node_count", qg_node_count, nullptr, nullptr, nullptr},
    {"edge_count", qg_edge_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no repr entry here, unlike for PyProjectGraph, so Python's default object repr applies.
PyType_Slot qg_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<QuotientGraphObject>)},
    {Py_tp_getset, qg_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Spec qg_spec = {"builtins.PyQuotientGraph", sizeof(QuotientGraphObject), 0, kClassFlags | kNotConstructible,
                       qg_slots};
PyObject* g_quotient_graph_type = nullptr;

// ---------------------------------------------------------------------------------------------
// PyModuleMetrics.

const ModuleMetrics& metrics_of(PyObject* self) { return as<ModuleMetricsObject>(self)->value; }

// These getters read the record in place through a reference and need no hold of their own,
// because the caller's reference to `self` keeps the record alive during the call.
PyObject* mm_name(PyObject* self, void*) { return str_from_utf8(metrics_of(self).name); }
PyObject* mm_cohesion(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).cohesion); }
PyObject* mm_coupling(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).coupling); }
PyObject* mm_instability(PyObject* self, void*) { return PyFloat_FromDouble(metrics_of(self).instability); }
PyObject* mm_fan_in(PyObject* self, void*) { return PyLong_FromUnsignedLong(metrics_of(self).fan_in); }
PyObject* mm_fan_out(PyObject* self, void*) { return PyLong_FromUnsignedLong(metrics_of(self).fan_out); }

PyGetSetDef mm_getset[] = {
    {"name", mm_name, nullptr, nullptr, nullptr},
    {"cohesion", mm_cohesion, nullptr, nullptr, nullptr},
    {"coupling", mm_coupling, nullptr, nullptr, nullptr},
    {"instability", mm_instability, nullptr, nullptr, nullptr},
    {"fan_in", mm_fan_in, nullptr, nullptr, nullptr},
    {"fan_out", mm_fan_out, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike holder_dealloc, this destroys the record at once on the thread that drops the object,
// without the pool. The destructor call still has to come before tp_free, and the type is released
// last.
void mm_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as<ModuleMetricsObject>(self)->value.~ModuleMetrics();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot mm_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&mm_dealloc)},
    {Py_tp_getset, mm_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Spec mm_spec = {"builtins.PyModuleMetrics", sizeof(ModuleMetricsObject), 0, kClassFlags | kNotConstructible,
                       mm_slots};
PyObject* g_module_metrics_type = nullptr;

// ---------------------------------------------------------------------------------------------
// Function bodies.

// Sets ValueError with the message of a parse failure (unknown level word or category name).
void raise_value_error(const Error& error) {
    const std::string message = sanitize_secrets(error.message()).text;  // it echoes the caller's word
    PyObject* text = str_from_utf8(message);
    // When the message can't be turned into a Python string, the exception raised by that
    // conversion is left in place of the ValueError.
    if (!text) return;
    PyErr_SetObject(PyExc_ValueError, text);
    // PyErr_SetObject takes its own reference to the text, so the one created here has to be given
    // back.
    Py_DECREF(text);
}

const char* const kRootParam[] = {"root_dir"};
// The order is the positional order and also the index into the bound array: "pg" arrives in b[0]
// and "level" in b[1].
const char* const kGraphLevelParams[] = {"pg", "level"};

// Converts the path, builds the graph away from the interpreter, then wraps it. A failure in any
// step returns null with the exception set, and no Python object is created until the graph is
// complete.
PyObject* build_project_graph_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // The two numbers are the count of parameters and how many of them are required; here the
    // single root_dir must be given.
    static const Signature sig{"build_project_graph()", kRootParam, 1, 1};
    PyObject* b[1];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir;
    if (!to_path_text(b[0], "root_dir", root_dir)) return nullptr;
    // The lambda uses only the std::string copied out of the argument. Python objects must not be
    // touched while detached, so errors too are carried back in the Result and raised afterwards.
    Result<ProjectGraph> built = detached_request([&] { return build_project_graph(root_dir); });
    if (!built.ok()) {
        raise_engine_error(built.error());
        return nullptr;
    }
    // The graph is moved out of the Result, not copied, and becomes const here; from now on it is
    // only shared.
    auto graph = std::make_shared<const ProjectGraph>(std::move(built).value());
    return new_holder<ProjectGraphObject>(project_graph_type(), std::move(graph));
}

// The arguments of a function taking (pg, level) with the level's default; false with an exception set.
bool graph_and_level(const char* display, const char* default_level, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames, std::shared_ptr<const ProjectGraph>& graph, std::string& level) {
    // Not static like the other signatures, because the display name differs between the three
    // callers. One of the two parameters is required, so b[1] may be null.
    const Signature sig{display, kGraphLevelParams, 2, 1};
    PyObject* b[2];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return false;
    // This takes a shared hold, not a borrowed pointer, so the graph stays valid for the caller
    // even while the interpreter is released.
    graph = extract_project_graph(b[0], "pg");
    if (!graph) return false;
    level = default_level;
    // An omitted level leaves b[1] null and the default stands: `quotient_graph(pg)` yields
    // "directory". A given level replaces it, and a failed conversion returns false. The word
    // itself is not checked here but by whoever parses it later.
    return !b[1] || to_text(b[1], "level", level);
}

// The export of the graph at the level as text, written by `Writer` as it is made, away from the interpreter;
// null with ValueError set for an unknown level.
template <class Writer>
PyObject* export_text(const ProjectGraph& graph, const std::string& level) {
    // `graph` and `level` are captured by reference, which holds up because the calling body keeps
    // its shared pointer and string until this function returns.
    Result<std::vector<std::string>> made = detached([&]() -> Result<std::vector<std::string>> {
        PieceText text;
        // The writer puts its output into `text`, so `text` is declared first and outlives it, and
        // the pieces are taken only once the export has succeeded.
        Writer writer(text);
        if (Status<> status = make_graph_export(graph, level, writer, nullptr); !status) return std::move(status).error();
        return text.take();
    });
    // Back with the interpreter, so an exception may be set. A failed export discards the pieces
    // collected so far; no partial text is returned.
    if (!made.ok()) {
        raise_value_error(made.error());
        return nullptr;
    }
    // The pieces are moved into the conversion, which spares building one large intermediate
    // string on this side.
    return str_from_utf8_pieces(std::move(made).value());
}

// Shares its whole path with the GraphML export: graph_and_level reads the arguments and
// export_text does the rest, with only the writer type differing. The "fragment" default is
// repeated in the signature text of the method record, so change both together.
PyObject* graph_to_json_string_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::shared_ptr<const ProjectGraph> graph;
    std::string level;
    if (!graph_and_level("graph_to_json_string()", "fragment", args, nargsf, kwnames, graph, level)) return nullptr;
    return export_text<JsonExportWriter>(*graph, level);
}

PyObject* graph_to_graphml_string_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::shared_ptr<const ProjectGraph> graph;
    std::string level;
    if (!graph_and_level("graph_to_graphml_string()", "fragment", args, nargsf, kwnames, graph, level))
        return nullptr;
    return export_text<GraphmlExportWriter>(*graph, level);
}

// Reads its arguments like the exports but defaults to "directory", and returns a new
// PyQuotientGraph instead of text. The result is an object of its own and doesn't keep the
// PyProjectGraph alive.
PyObject* quotient_graph_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::shared_ptr<const ProjectGraph> graph;
    std::string level_text;
    if (!graph_and_level("quotient_graph()", "directory", args, nargsf, kwnames, graph, level_text)) return nullptr;
    // The level word is parsed before any folding, so an unknown one costs nothing but the
    // ValueError.
    Result<QuotientLevel> level = parse_quotient_level(level_text);
    if (!level.ok()) {
        raise_value_error(level.error());
        return nullptr;
    }
    QuotientGraph folded =
        build_quotient_graph(graph->graph, graph->fragments, level.value(), project_root_text(*graph), std::nullopt,
                             nullptr);
    return new_quotient_graph(std::move(folded));
}

}  // namespace

PyObject* project_graph_type() { return module_class(g_project_graph_type, &pg_spec); }
PyObject* quotient_graph_type() { return module_class(g_quotient_graph_type, &qg_spec); }
PyObject* module_metrics_type() { return module_class(g_module_metrics_type, &mm_spec); }

// Null always comes with an exception set, either from the class lookup or from the instance
// check, so callers just return. The check has to precede the cast in the last line, which would
// otherwise read foreign memory as a graph pointer.
std::shared_ptr<const ProjectGraph> extract_project_graph(PyObject* obj, const char* param) {
    PyObject* type = project_graph_type();
    if (!type) return nullptr;
    if (!check_instance(obj, reinterpret_cast<PyTypeObject*>(type), param)) return nullptr;
    // Copying the pointer adds a holder, so the graph outlives the Python object if that is
    // dropped first.
    return as<ProjectGraphObject>(obj)->value;
}

std::shared_ptr<const QuotientGraph> extract_quotient_graph(PyObject* obj, const char* param) {
    PyObject* type = quotient_graph_type();
    if (!type) return nullptr;
    if (!check_instance(obj, reinterpret_cast<PyTypeObject*>(type), param)) return nullptr;
    return as<QuotientGraphObject>(obj)->value;
}

// The graph is moved into shared storage before new_holder sees the type; if the class lookup or
// the allocation fails, that storage is released on the way out.
PyObject* new_quotient_graph(QuotientGraph&& graph) {
    return new_holder<QuotientGraphObject>(quotient_graph_type(),
                                           std::make_shared<const QuotientGraph>(std::move(graph)));
}

PyObject* new_module_metrics(ModuleMetrics&& record) {
    PyObject* type_obj = module_metrics_type();
    if (!type_obj) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
    // As in new_holder, the memory arrives without a constructed record, and `record` is moved
    // from only after the allocation has succeeded.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    ::new (&as<ModuleMetricsObject>(self)->value) ModuleMetrics(std::move(record));
    return self;
}

// The flags must match the body's parameters: an argument array, a count and a tuple of keyword
// names. Python reads the text up to the `--` line as the function's signature for introspection,
// so it has to keep this form.
PyMethodDef build_project_graph_def = {"build_project_graph", fast_method<build_project_graph_body>(),
                                       METH_FASTCALL | METH_KEYWORDS, "build_project_graph(root_dir)\n--\n\n"};

// The default shown in the signature is only text; the value in force is the one
// quotient_graph_body passes to graph_and_level.
PyMethodDef quotient_graph_def = {"quotient_graph", fast_method<quotient_graph_body>(), METH_FASTCALL | METH_KEYWORDS,
                                  "quotient_graph(pg, level=\"directory\")\n--\n\n"};

PyMethodDef graph_to_json_string_def = {"graph_to_json_string", fast_method<graph_to_json_string_body>(),
                                        METH_FASTCALL | METH_KEYWORDS,
                                        "graph_to_json_string(pg, level=\"fragment\")\n--\n\n"};

PyMethodDef graph_to_graphml_string_def = {"graph_to_graphml_string", fast_method<graph_to_graphml_string_body>(),
                                           METH_FASTCALL | METH_KEYWORDS,
                                           "graph_to_graphml_string(pg, level=\"fragment\")\n--\n\n"};

}  // namespace quarvel::py
