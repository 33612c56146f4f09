#include "parsers/tree_sitter_strategy.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "parsers/definition_labels.hpp"
#include "parsers/grammar_registry.hpp"
#include "parsers/language_specs.hpp"
#include "util/language_table.hpp"
#include "util/languages.hpp"
#include "util/stop_token.hpp"
#include "util/syntax_nodes.hpp"
#include "util/text.hpp"

namespace quarvel::parsers {
namespace {

using SV = std::string_view;

bool ends_with(SV s, SV suffix) { return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix; }

uint32_t start_line_of(TSNode node) { return ts_node_start_point(node).row + 1; }

// Which symbols of a language have a name that `matches`, by the names the tree reports. Only named nodes:
// a keyword token spelled like a definition kind ("class", "module", "inherit") is not a definition.
template <class Matches>
std::vector<bool> build_symbol_mask(const TSLanguage* language, Matches&& matches) {
    uint32_t count = ts_language_symbol_count(language);
    std::vector<bool> mask(count, false);
    for (uint32_t id = 0; id < count; ++id) {
        if (ts_language_symbol_type(language, static_cast<TSSymbol>(id)) != TSSymbolTypeRegular) continue;
        const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(id));
        if (name != nullptr && matches(std::string_view(name))) mask[id] = true;
    }
    return mask;
}

// Per symbol of a language: whether it is a definition kind, and whether its subtrees hold no definition.
struct SymbolMasks {
    std::vector<bool> definition;
    std::vector<bool> definition_free;
};

// The masks of a grammar row with the language the registry holds for it, built once per process.
const SymbolMasks& symbol_masks(const TSLanguage* language, const LanguageSpec& spec) {
    static const std::vector<SymbolMasks> masks = [] {
        std::vector<SymbolMasks> out;
        for (const auto& row : LANGUAGE_SPECS) {
            const TSLanguage* registered = grammar_language(row.name);
            if (registered == nullptr) {
                out.emplace_back();
                continue;
            }
            SymbolMasks row_masks;
            row_masks.definition = build_symbol_mask(registered, [&](SV name) { return is_definition_kind(row, name); });
            // A row that names no such kind keeps an empty mask: the walk then asks no node for its symbol twice.
            const auto free_kinds = row.definition_free_kinds;
            if (!free_kinds.empty()) {
                row_masks.definition_free = build_symbol_mask(registered, [&](SV name) {
                    return std::find(free_kinds.begin(), free_kinds.end(), name) != free_kinds.end();
                });
            }
            out.push_back(std::move(row_masks));
        }
        return out;
    }();
    for (size_t i = 0; i < LANGUAGE_SPECS.size(); ++i) {
        if (&LANGUAGE_SPECS[i] == &spec && grammar_language(spec.name) == language) return masks[i];
    }
    static const SymbolMasks none;  // not a registered grammar of the table: no definitions
    return none;
}

struct LabelEnd {
    SV label;
    uint32_t end;
    friend bool operator==(const LabelEnd&, const LabelEnd&) = default;
};
struct LabelEndHash {
    size_t operator()(const LabelEnd& v) const noexcept {
        uint64_t h = 1469598103934665603ULL;
        for (char c : v.label) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        h ^= v.end;
        h *= 0x9e3779b97f4a7c15ULL;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

struct WalkContext {
    const SharedString& path;
    std::string_view text;
    std::vector<std::string_view> lines;
    const LanguageSpec& spec;
    const SymbolMasks& masks;
    const SyntaxHooks* hooks = nullptr;
    std::vector<Fragment> fragments;
    std::vector<bool> is_piece;  // per fragment: a statement piece of a long definition
    std::vector<std::pair<uint32_t, uint32_t>> covered;
    boost::unordered_flat_set<LabelEnd, LabelEndHash> emitted;

    WalkContext(const SharedString& p, std::string_view t, const LanguageSpec& s, const TSLanguage* language)
        : path(p), text(t), lines(content_lines(t)), spec(s), masks(symbol_masks(language, s)),
          hooks(s.hooks) {}
    ~WalkContext() {
        if (cursor_made_) ts_tree_cursor_delete(&cursor_);
    }
    WalkContext(const WalkContext&) = delete;
    WalkContext& operator=(const WalkContext&) = delete;

    // A cursor at `node` for a search below it: one per walk, its memory kept from one search to the next.
    TSTreeCursor* search_cursor(TSNode node) {
        if (cursor_made_) {
            ts_tree_cursor_reset(&cursor_, node);
        } else {
            cursor_ = ts_tree_cursor_new(node);
            cursor_made_ = true;
        }
        return &cursor_;
    }

    bool is_definition(TSNode node) const {
        if (spec.definition_kinds.empty()) return false;
        TSSymbol symbol = ts_node_symbol(node);
        return symbol < masks.definition.size() && masks.definition[symbol];
    }

    // A node of a kind that holds no definition, without a syntax error below it: nothing to find inside.
    bool holds_no_definition(TSNode node) const {
        if (masks.definition_free.empty()) return false;
        TSSymbol symbol = ts_node_symbol(node);
        return symbol < masks.definition_free.size() && masks.definition_free[symbol] && !ts_node_has_error(node);
    }

    bool emit(uint32_t start, uint32_t end, SV label, std::optional<std::string> symbol, bool piece = false) {
        auto content = line_range_text(lines, start, end);
        if (!content) return false;
        fragments.push_back(make_fragment(path, start, end, std::move(*content), kind_for_label(label),
                                          std::move(symbol)));
        is_piece.push_back(piece);
        covered.emplace_back(start, end);
        return true;
    }

    // A statement piece that covers exactly the lines of a definition (an inner function that is a
    // statement of its parent on its own) would share the definition's id, and de-duplication would keep
    // the piece: the definition is kept instead.
    void drop_pieces_shadowing_definitions() {
        FragmentIdSet definitions;
        for (size_t i = 0; i < fragments.size(); ++i)
            if (!is_piece[i]) definitions.insert(fragments[i].id);
        size_t kept = 0;
        for (size_t i = 0; i < fragments.size(); ++i) {
            if (is_piece[i] && definitions.contains(fragments[i].id)) continue;
            if (kept != i) fragments[kept] = std::move(fragments[i]);
            ++kept;
        }
        fragments.resize(kept);
        is_piece.assign(kept, false);
    }

private:
    TSTreeCursor cursor_{};
    bool cursor_made_ = false;
};

// --- Symbols.

// The name of a C function declared behind a macro with its name in parentheses, as libraries guarding
// against function-like macros write it: "LUALIB_API int (luaL_loadstring) (lua_State *L) {". The grammar
// reads the return type as the declared name and the parenthesised name as a parameter list of one
// nameless parameter, so the function's declarator holds a second function declarator, which C never has
// (a function cannot return a function). That one parameter's type is the name.
std::optional<TSNode> macro_guarded_name(TSNode function_declarator) {
    const auto inner = node_field(function_declarator, "declarator");
    if (!inner || node_kind(*inner) != "function_declarator") return std::nullopt;
    const auto parameters = node_field(*inner, "parameters");
    if (!parameters || ts_node_named_child_count(*parameters) != 1) return std::nullopt;
    const TSNode parameter = ts_node_named_child(*parameters, 0);
    if (node_kind(parameter) != "parameter_declaration" || node_field(parameter, "declarator")) return std::nullopt;
    const auto type = node_field(parameter, "type");
    if (!type || node_kind(*type) != "type_identifier") return std::nullopt;
    return type;
}

std::optional<TSNode> peel_declarators(TSNode node) {
    TSNode c = node;
    for (;;) {
        SV kind = node_kind(c);
        if (kind == "function_declarator") {
            if (auto name = macro_guarded_name(c)) return name;
        }
        if (kind == "init_declarator" || kind == "array_declarator" || kind == "pointer_declarator" ||
            kind == "function_declarator") {
            auto next = node_field(c, "declarator");
            if (!next) break;
            c = *next;
            continue;
        }
        // A C++ name written with its scope ("Point::area", "Point::~Point") or with template arguments
        // ("parse<int>") is named by its last part.
        if (kind == "qualified_identifier" || kind == "template_function") {
            auto next = node_field(c, "name");
            if (!next) break;
            c = *next;
            continue;
        }
        if (kind == "reference_declarator" || kind == "parenthesized_declarator") {
            std::optional<TSNode> next;
            for (TSNode child : node_named_children(c)) {
                SV k = node_kind(child);
                if (ends_with(k, "declarator") || ends_with(k, "identifier")) {
                    next = child;
                    break;
                }
            }
            if (!next) break;
            c = *next;
            continue;
        }
        break;
    }
    return c;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

// The name found through the fields "name", "declarator" and "type" of a node, in this order. The type
// names only a node that declares no name of its own: a C or C++ function's return type is no name of it.
// A destructor's name keeps its tilde ("~Point").
std::optional<std::string> symbol_from_fields(TSNode node, std::string_view text) {
    static constexpr SV FIELDS[] = {"name", "declarator", "type"};
    for (SV field : FIELDS) {
        if (field == "type" && node_field(node, "declarator")) break;
        auto child = node_field(node, field);
        if (!child) continue;
        auto c = peel_declarators(*child);
        if (!c) continue;
        if (node_kind(*c) == "identifier" || node_kind(*c) == "destructor_name" || ts_node_named_child_count(*c) == 0) {
            return std::string(node_bytes(*c, text));
        }
    }
    return std::nullopt;
}

// A declaration that keeps its names on inner spec nodes (Go's type, var and const declarations): its
// first spec, also inside a grouped list.
std::optional<TSNode> first_declaration_spec(TSNode node) {
    static constexpr SV SPEC_KINDS[] = {"type_spec", "type_alias", "var_spec", "const_spec"};
    for (TSNode child : node_named_children(node)) {
        SV k = node_kind(child);
        if (k == "var_spec_list") return first_declaration_spec(child);
        if (std::find(std::begin(SPEC_KINDS), std::end(SPEC_KINDS), k) != std::end(SPEC_KINDS)) return child;
    }
    return std::nullopt;
}

// `parent` is the definition's parent node (null when it has none).
std::optional<std::string> definition_symbol(TSNode definition, TSNode parent, std::string_view text) {
    // C#'s destructor "~Point()" holds the class's name in its name field; it is named as written.
    if (node_kind(definition) == "destructor_declaration") {
        if (auto name = node_field(definition, "name")) return "~" + std::string(node_bytes(*name, text));
    }
    if (auto symbol = symbol_from_fields(definition, text)) return symbol;
    if (auto spec = first_declaration_spec(definition)) {
        if (auto symbol = symbol_from_fields(*spec, text)) return symbol;
    }
    SV kind = node_kind(definition);
    if (kind == "function" || kind == "generator_function" || kind == "arrow_function" ||
        kind == "function_expression") {
        if (!ts_node_is_null(parent) && node_kind(parent) == "pair") {
            if (auto key = node_field(parent, "key")) return std::string(strip_quotes(node_bytes(*key, text)));
        }
    }
    return std::nullopt;
}

// The definition inside a "decorated_definition", if any.
std::optional<TSNode> decorated_inner(TSNode node) {
    for (TSNode child : node_children(node)) {
        SV k = node_kind(child);
        if (k == "function_definition" || k == "async_function_definition" || k == "class_definition") return child;
    }
    return std::nullopt;
}

// The start line of the first nested definition within 4 levels below `node`, in pre-order: a node that is
// a definition ends the search, and the search goes below a node only when it is not that deep and holds
// definitions. One cursor of the walk's goes down and back, so no list of children is made; as in the
// walk, the children left at each level are counted, so the last child goes up without a search for a
// sibling that is not there.
std::optional<uint32_t> first_nested_definition(WalkContext& ctx, TSNode node) {
    const uint32_t children = ts_node_child_count(node);
    if (children == 0) return std::nullopt;
    TSTreeCursor* cursor = ctx.search_cursor(node);
    if (!ts_tree_cursor_goto_first_child(cursor)) return std::nullopt;
    std::array<uint32_t, TS_NESTED_SEARCH_DEPTH + 1> left{};  // per level below `node`: children after the cursor's
    uint32_t level = 0;
    left[0] = children - 1;
    for (;;) {
        const TSNode child = ts_tree_cursor_current_node(cursor);
        if (ctx.is_definition(child)) return start_line_of(child);
        if (level < TS_NESTED_SEARCH_DEPTH) {
            const uint32_t below = ts_node_child_count(child);
            if (below != 0 && !ctx.holds_no_definition(child) && ts_tree_cursor_goto_first_child(cursor)) {
                left[++level] = below - 1;
                continue;
            }
        }
        for (;;) {
            if (left[level] != 0 && ts_tree_cursor_goto_next_sibling(cursor)) {
                --left[level];
                break;
            }
            if (level == 0) return std::nullopt;
            ts_tree_cursor_goto_parent(cursor);
            --level;
        }
    }
}

std::optional<TSNode> definition_body(TSNode node) {
    if (auto b = node_field(node, "body")) return b;
    if (auto b = node_field(node, "block")) return b;
    if (auto b = node_field(node, "consequence")) return b;
    for (TSNode child : node_children(node)) {
        SV k = node_kind(child);
        if (k == "block" || k == "function_body" || k == "statement_block" || k == "compound_statement") return child;
    }
    return std::nullopt;
}

void emit_statement_pieces(WalkContext& ctx, TSNode node, const std::optional<std::string>& symbol) {
    auto body = definition_body(node);
    if (!body) return;
    if (ctx.hooks && ctx.hooks->statement_list) body = ctx.hooks->statement_list(*body);
    std::vector<TSNode> statements = node_named_children(*body);
    if (statements.size() < 2) return;
    auto emit_piece = [&](uint32_t a, uint32_t b) {
        if (b < a || b - a + 1 < TS_MIN_SPAN_LINES) return;
        std::optional<std::string> piece_symbol;
        if (symbol) piece_symbol = *symbol + "[" + std::to_string(a) + "]";
        ctx.emit(a, b, "chunk", std::move(piece_symbol), true);
    };
    uint32_t piece_start = start_line_of(statements[0]);
    uint32_t piece_end = node_last_line(statements[0]);
    for (size_t i = 1; i < statements.size(); ++i) {
        uint32_t s_start = start_line_of(statements[i]);
        uint32_t s_end = node_last_line(statements[i]);
        if (s_end >= piece_start && s_end - piece_start + 1 > TS_PIECE_LINES) {
            emit_piece(piece_start, piece_end);
            piece_start = s_start;
        }
        piece_end = s_end;
    }
    emit_piece(piece_start, piece_end);
}

// A C or C++ "declaration" inside a function body (a block) declares a local, not a definition;
// declarations count at file and namespace scope only.
bool is_local_declaration(SV kind, std::span<const TSNode> ancestors) {
    if (kind != "declaration") return false;
    return std::any_of(ancestors.begin(), ancestors.end(),
                       [](TSNode a) { return node_kind(a) == "compound_statement"; });
}

// Handles one node of the definition walk; answers whether its children are to be walked.
bool visit_definition(WalkContext& ctx, TSNode node, std::span<const TSNode> ancestors) {
    if (!ctx.is_definition(node)) {
        return true;
    }
    const SV kind = node_kind(node);
    if (names_type_only(node)) return true;
    if (ctx.hooks && ctx.hooks->skip_definition && ctx.hooks->skip_definition(node, ancestors)) {
        return true;
    }
    if (is_local_declaration(kind, ancestors)) return true;

    // Lines and label.
    uint32_t start = start_line_of(node);
    uint32_t end = node_last_line(node);
    SV label;
    TSNode definition = node;  // the inner definition of a decorated one
    if (ctx.hooks && ctx.hooks->definition_end_line) end = ctx.hooks->definition_end_line(node);
    if (ctx.hooks && ctx.hooks->definition_label) {
        label = ctx.hooks->definition_label(node);
    } else if (kind == "decorated_definition") {
        auto inner = decorated_inner(node);
        if (inner) definition = *inner;
        label = inner && node_kind(*inner) == "class_definition" ? SV("class") : SV("function");
    } else {
        label = definition_label(kind);
    }

    if (ctx.emitted.contains(LabelEnd{label, end})) {
        return true;
    }

    std::optional<std::string> symbol = definition_node_name(ctx.spec, node, ancestors, ctx.text);

    // Decorators and export keywords join the definition's first line.
    if (!ancestors.empty()) {
        size_t at = ancestors.size() - 1;  // the parent
        SV pk = node_kind(ancestors[at]);
        bool wrapper_found = pk == "export_statement" || pk == "decorated_definition";
        if (!wrapper_found && at > 0) {
            --at;  // the grandparent
            SV gk = node_kind(ancestors[at]);
            wrapper_found = gk == "export_statement" || gk == "decorated_definition";
        }
        if (wrapper_found) start = std::min(start, start_line_of(ancestors[at]));
    }

    // Containers with a nested definition get a header fragment and their members.
    if (label == "impl" || label == "class" || label == "struct" || label == "interface") {
        auto nested = first_nested_definition(ctx, definition);
        if (nested && *nested > start) {
            ctx.emit(start, *nested - 1, label, symbol);
            ctx.emitted.insert(LabelEnd{label, end});
            return true;
        }
    }

    if (end >= start && end - start + 1 >= TS_MIN_SPAN_LINES) {
        if (ctx.emit(start, end, label, symbol)) ctx.emitted.insert(LabelEnd{label, end});
    }

    if (end >= start && end - start + 1 > TS_SPLIT_THRESHOLD_LINES) emit_statement_pieces(ctx, node, symbol);

    if (kind == "variable_declarator") {
        for (TSNode child : node_children(node)) {
            SV k = node_kind(child);
            if (k == "function" || k == "generator_function" || k == "arrow_function") return false;
        }
    }
    return true;
}

// Nodes the definition walk visits between two polls of the run.
constexpr uint64_t WALK_POLL_STRIDE = 4096;

// The definition walk in pre-order from `root` (depth 0); nodes deeper than the limit are ignored. The
// walk ends once live(visited nodes) says no, and answers false: the fragments found are then only a part.
template <class Live>
bool walk_definitions_while(WalkContext& ctx, TSNode root, Live&& still_live) {
    uint64_t visited = 0;
    bool live = true;
    walk_preorder(root, [&](TSNode node, std::span<const TSNode> ancestors) {
        if (!live || !(live = still_live(visited++))) return false;
        const size_t depth = ancestors.size();
        if (depth > TS_WALK_DEPTH_LIMIT || ctx.holds_no_definition(node)) return false;
        return visit_definition(ctx, node, ancestors) && depth + 1 <= TS_WALK_DEPTH_LIMIT;
    });
    return live;
}

// --- Chunks of the lines no definition covers.

void emit_uncovered_chunks(WalkContext& ctx) {
    const auto n = static_cast<uint32_t>(ctx.lines.size());
    if (n == 0) return;
    std::vector<bool> covered(static_cast<size_t>(n) + 2, false);
    for (auto [a, b] : ctx.covered) {
        for (uint32_t line = std::max<uint32_t>(a, 1); line <= std::min(b, n); ++line) covered[line] = true;
    }
    auto blank = [&](uint32_t line) { return is_blank(ctx.lines[line - 1]); };
    auto emit_piece = [&](uint32_t a, uint32_t b) {
        while (a <= b && blank(a)) ++a;
        while (b >= a && b > 0 && blank(b)) --b;
        if (a > b || b - a + 1 < TS_MIN_SPAN_LINES) return;
        auto content = line_range_text(ctx.lines, a, b);
        if (!content) return;
        ctx.fragments.push_back(make_fragment(ctx.path, a, b, std::move(*content), FragmentKind::Chunk));
    };
    uint32_t line = 1;
    while (line <= n) {
        if (covered[line]) {
            ++line;
            continue;
        }
        const uint32_t run_start = line;
        while (line <= n && !covered[line]) ++line;
        const uint32_t run_end = line - 1;
        if (run_end - run_start + 1 <= TS_SPLIT_THRESHOLD_LINES) {
            emit_piece(run_start, run_end);
            continue;
        }
        uint32_t s = run_start;
        while (s <= run_end) {
            uint32_t x = s + (TS_PIECE_LINES - 1);
            if (x >= run_end) {
                emit_piece(s, run_end);
                break;
            }
            const uint32_t low = std::max(s, x - 10);
            std::optional<uint32_t> cut;
            for (uint32_t l = std::min(run_end, x + 10); l > low; --l) {
                if (blank(l)) {
                    cut = l;
                    break;
                }
            }
            if (!cut && blank(low)) cut = low;
            if (cut) x = *cut;
            emit_piece(s, x);
            s = x + 1;
        }
    }
}

// --- Embedded script and style blocks.

std::optional<std::string> attribute_value(TSNode start_tag, std::string_view wanted, std::string_view text) {
    for (TSNode attribute : node_children(start_tag)) {
        if (node_kind(attribute) != "attribute") continue;
        auto name = child_of_kind(attribute, "attribute_name");
        if (!name || !ascii_iequal(node_bytes(*name, text), wanted)) continue;
        std::string_view value;
        for (TSNode child : node_children(attribute)) {
            SV k = node_kind(child);
            if (k == "attribute_value" || k == "quoted_attribute_value") value = node_bytes(child, text);
        }
        value = strip_quotes(trim_ascii_white_space(value));
        if (auto semi = value.find(';'); semi != SV::npos) value = value.substr(0, semi);
        return ascii_lower(trim_ascii_white_space(value));
    }
    return std::nullopt;
}

// Cuts the blocks of a style or script element; answers whether the node's children are to be
// walked instead (any other node, or a script element whose type names no script).
bool embedded_block(const SharedString& path, std::string_view text, TSNode node, std::vector<Fragment>& out) {
    const SV kind = node_kind(node);
    std::optional<LanguageId> block_language;
    if (kind == "style_element") {
        block_language = LanguageId::css;
    } else if (kind == "script_element" && ts_node_child_count(node) > 0) {
        TSNode start_tag = ts_node_child(node, 0);
        auto type = attribute_value(start_tag, "type", text);
        bool is_script = !type || type->empty() || *type == "module" || *type == "text/javascript" ||
                         *type == "text/ecmascript" || *type == "application/javascript";
        if (is_script) {
            auto lang = attribute_value(start_tag, "lang", text);
            if (lang && (*lang == "ts" || *lang == "typescript")) {
                block_language = LanguageId::typescript;
            } else if (lang && *lang == "tsx") {
                block_language = LanguageId::tsx;
            } else {
                block_language = LanguageId::javascript;
            }
        }
    }
    if (!block_language) return true;
    const LanguageSpec* spec = language_spec_for(*block_language);
    for (TSNode child : node_children(node)) {
        if (node_kind(child) != "raw_text") continue;
        std::string_view block = node_bytes(child, text);
        if (is_blank(block)) continue;
        const TSLanguage* language = grammar_language(spec->name);
        if (language == nullptr) continue;
        TreePtr tree = parse_with_deadline(spec->name, language, block);
        if (!tree) continue;
        WalkContext ctx(path, block, *spec, language);
        walk_definitions_while(ctx, ts_tree_root_node(tree.get()), [](uint64_t) { return true; });
        ctx.drop_pieces_shadowing_definitions();
        const uint32_t row = ts_node_start_point(child).row;
        for (Fragment& fragment : ctx.fragments) {
            fragment.id = fragment_id_for(path, fragment.id.start_line + row, fragment.id.end_line + row);
            out.push_back(std::move(fragment));
        }
    }
    return false;
}

void walk_embedded(const SharedString& path, std::string_view text, TSNode root, std::vector<Fragment>& out) {
    walk_preorder(root, [&](TSNode node, std::span<const TSNode> ancestors) {
        const size_t depth = ancestors.size();
        if (depth > TS_WALK_DEPTH_LIMIT) return false;
        return embedded_block(path, text, node, out) && depth + 1 <= TS_WALK_DEPTH_LIMIT;
    });
}

const LanguageSpec* spec_for(std::string_view path, std::string_view content) {
    if (auto sniffed = sniff_language(path, content)) return language_spec_by_name(*sniffed);
    return language_spec_for_path(path);
}

}  // namespace

std::optional<std::string> definition_node_name(const LanguageSpec& spec, TSNode node, std::span<const TSNode> ancestors,
                                                std::string_view text) {
    if (spec.hooks && spec.hooks->definition_name) {
        if (auto name = spec.hooks->definition_name(node, text)) return std::string(*name);
        return std::nullopt;
    }
    if (node_kind(node) == "decorated_definition") {
        if (auto inner = decorated_inner(node)) return definition_symbol(*inner, node, text);
    }
    return definition_symbol(node, ancestors.empty() ? TSNode{} : ancestors.back(), text);
}

bool names_type_only(TSNode node) {
    return node_kind(node).ends_with("_specifier") && !node_field(node, "body");
}

bool TreeSitterStrategy::can_parse(std::string_view path, std::string_view content) const {
    return spec_for(path, content) != nullptr;
}

std::vector<Fragment> TreeSitterStrategy::parse(const SharedString& path, std::string_view content,
                                                StopToken& stop) const {
    if (!path) return {};
    const LanguageSpec* spec = spec_for(*path, content);
    if (spec == nullptr) return {};
    const TSLanguage* language = grammar_language(spec->name);
    if (language == nullptr) return {};

    // A parse that starts while the run is live stops with it (counted as abandoned, so that what the file
    // falls back to is not kept), as well as at its own deadline; one that starts after the stop (the
    // changed files read before it, which a stopped request still cuts) runs whole for a short text, and a
    // long text, or any text once the run's deadline is more than a short window past, is given up at once
    // (its change is then shown in the generic line windows), so that files that waited for a core do not
    // keep the stopped request a whole parse each.
    const bool follow_run = poll_run(stop, 0, 1);
    const auto window_passed = [&] {
        return stop.deadline() && std::chrono::steady_clock::now() > *stop.deadline() + PARSE_AFTER_DEADLINE_WINDOW;
    };
    if (!follow_run && (content.size() > PARSE_AFTER_STOP_MAX_BYTES || window_passed())) {
        count_abandoned_parse();
        return {};
    }
    const uint64_t memory_cut = memory_cut_parses_on_this_thread();
    TreePtr tree = parse_with_deadline(spec->name, language, content, stop, follow_run);
    if (!tree) {
        // A parse the run's stop or a shortage of memory cut short says nothing about the text.
        if ((!follow_run || poll_run(stop, 0, 1)) && memory_cut_parses_on_this_thread() == memory_cut)
            store_parse_outcome(spec->name, content, ParseOutcome::timed_out());
        return {};
    }
    store_parse_outcome(spec->name, content, ParseOutcome::of_tree(tree.get()));
    if (spec->hooks && spec->hooks->after_parse) spec->hooks->after_parse(tree.get(), content);

    WalkContext ctx(path, content, *spec, language);
    const auto live = [&](uint64_t visited) { return !follow_run || poll_run(stop, visited, WALK_POLL_STRIDE); };
    // A walk that ends as the run stops gives the file up as a parse cut short does: the chunks, the cap,
    // the token counts and the keeping of a large file's whole set of fragments would all come after the stop.
    if (!walk_definitions_while(ctx, ts_tree_root_node(tree.get()), live) || (follow_run && !poll_run(stop, 0, 1))) {
        count_abandoned_parse();
        return {};
    }
    ctx.drop_pieces_shadowing_definitions();
    emit_uncovered_chunks(ctx);
    std::vector<Fragment> out = std::move(ctx.fragments);
    if (spec->hooks && spec->hooks->embedded_blocks) {
        walk_embedded(path, content, ts_tree_root_node(tree.get()), out);
    }
    return out;
}

}  // namespace quarvel::parsers
