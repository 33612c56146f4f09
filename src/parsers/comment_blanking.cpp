/*
 * Blanks comments and string literals with spaces, keeping newlines and length, and separately
 * lists the definitions in a text. comment_blanked_text asks a process-wide cache first; on a miss
 * it dedents the text, parses it, lets blank_comments overwrite a copy and puts the removed indent
 * back. Both definition_symbols overloads go through symbols_following, which parses the text as
 * given and records named definitions in preorder, each with the index of its enclosing one.
 * Either path gives none when there is no language, grammar or tree.
 */
#include "parsers/comment_blanking.hpp"

#include <algorithm>

#include "parsers/grammar_registry.hpp"
#include "parsers/language_specs.hpp"
#include "parsers/mod.hpp"
#include "parsers/tree_sitter_strategy.hpp"
#include "util/lines.hpp"
#include "util/request_services.hpp"
#include "util/text_keyed_cache.hpp"

namespace quarvel {
namespace {

// Nodes the symbol walk visits between two polls of the thread's run.
constexpr uint64_t SYMBOL_WALK_POLL_STRIDE = 4096;

// Kinds of nodes that hold code inside a string literal. They are compared whole, while comments
// and strings are recognised by a part of the kind's name.
constexpr std::string_view INTERPOLATION_KINDS[] = {
    "interpolation", "string_interpolation", "template_substitution", "interpolated_expression",
    "interpolated_identifier",
};

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool is_interpolation(std::string_view kind) {
    return std::find(std::begin(INTERPOLATION_KINDS), std::end(INTERPOLATION_KINDS), kind) !=
           std::end(INTERPOLATION_KINDS);
}

// "string_interpolation" contains "string" too; without the exclusion, the code in it would be
// blanked as literal text.
bool is_string_like(std::string_view kind) {
    return (contains(kind, "string") || contains(kind, "char_literal") || contains(kind, "heredoc")) &&
           !is_interpolation(kind);
}

// Limits both ends to the buffer and never lets the end fall before the start, so callers can
// index with the result directly.
std::pair<size_t, size_t> clamped_range(TSNode node, size_t size) {
    size_t start = std::min<size_t>(ts_node_start_byte(node), size);
    size_t end = std::min<size_t>(ts_node_end_byte(node), size);
    return {start, std::max(start, end)};
}

void blank_range(TSNode node, std::string& buffer) {
    auto [start, end] = clamped_range(node, buffer.size());
    for (size_t i = start; i < end; ++i) {
        // Newlines must survive because comment_blanked_text later matches lines to their removed
        // indents by number. A multi-byte character becomes one space per byte, which keeps
        // offsets equal to the source's.
        if (buffer[i] != '\n') buffer[i] = ' ';
    }
}

// Copies by the node's own offsets, which works because blanking overwrites in place and never
// moves a byte.
void restore_range(TSNode node, std::string_view source, std::string& buffer) {
    auto [start, end] = clamped_range(node, std::min(buffer.size(), source.size()));
    std::copy(source.begin() + static_cast<ptrdiff_t>(start), source.begin() + static_cast<ptrdiff_t>(end),
              buffer.begin() + static_cast<ptrdiff_t>(start));
}

util::TextKeyedCache<SharedString>& blanked_cache() {
    static util::TextKeyedCache<SharedString> cache(BLANKED_CACHE_MAX_ENTRIES);
    return cache;
}

}  // namespace

size_t leading_indent(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

size_t blanking_indent(std::string_view text) {
    // npos stands for "no non-blank line seen yet" and becomes 0 at the end.
    size_t indent = std::string_view::npos;
    for (std::string_view line : util::split_lines(text, util::LineCr::AtLineEnd))
        if (!is_blank(line)) indent = std::min(indent, leading_indent(line));
    return indent == std::string_view::npos ? 0 : indent;
}

// Uses its own stack, so deep nesting does not consume the call stack. For a template string like
// `a ${b} c`, the whole string is blanked, its children are visited in Restore mode, and the
// substitution is copied back from the source and walked again in Blank mode, so a comment or
// string inside it is still blanked.
void blank_comments(TSNode root, std::string_view source, std::string& buffer) {
    enum class Mode : uint8_t { Blank, Restore };
    std::vector<std::pair<TSNode, Mode>> stack{{root, Mode::Blank}};
    auto push_children = [&stack](TSNode node, Mode mode) {
        auto children = node_children(node);
        // Pushed in reverse so that children are popped in source order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, mode);
    };
    while (!stack.empty()) {
        auto [node, mode] = stack.back();
        stack.pop_back();
        std::string_view kind = node_kind(node);
        if (mode == Mode::Restore) {
            // Inside a blanked literal: bring interpolations back and blank within them as usual.
            if (is_interpolation(kind)) {
                restore_range(node, source, buffer);
                // An interpolation is not string-like, so the second visit descends into its
                // children instead of blanking it again.
                stack.emplace_back(node, Mode::Blank);
            } else {
                push_children(node, Mode::Restore);
            }
            continue;
        }
        if (contains(kind, "comment")) {
            // Children of a comment are not visited, so nothing inside it is brought back.
            blank_range(node, buffer);
        } else if (!is_string_like(kind)) {
            push_children(node, Mode::Blank);
        } else {
            blank_range(node, buffer);
            push_children(node, Mode::Restore);
        }
    }
}

std::optional<SharedString> comment_blanked_text(std::string_view path, std::string_view text) {
    const LanguageSpec* spec = language_spec_for_path(path);
    if (spec == nullptr) return std::nullopt;
    auto& cache = blanked_cache();
    // Only finished results are stored, so a text whose parse failed is parsed again at the next
    // call.
    if (auto hit = cache.find(text, spec->name)) return hit;

    // Dedent by the common indent of the non-blank lines.
    const size_t indent = blanking_indent(text);
    std::vector<std::string_view> removed;
    std::string dedented;
    dedented.reserve(text.size());
    for (std::string_view line : util::split_terminated_lines(text)) {
        // A blank line may have less indent than the others: with a common indent of 4, a line of
        // two spaces gives up only those two.
        size_t cut = std::min(indent, leading_indent(line));
        removed.push_back(line.substr(0, cut));
        dedented.append(line.substr(cut));
    }

    LanguageHandle language = grammar_handle(spec->name);
    if (!language) return std::nullopt;
    TreePtr tree = parse_with_deadline(spec->name, language.get(), dedented);
    if (!tree) return std::nullopt;

    // Blanking works on a copy because restoring an interpolation needs the original bytes.
    std::string buffer = dedented;
    blank_comments(ts_tree_root_node(tree.get()), dedented, buffer);
    tree.reset();

    std::string result;
    result.reserve(text.size());
    size_t line_index = 0;
    for (std::string_view line : util::split_terminated_lines(buffer)) {
        // Line i of the buffer gets back the exact characters cut from line i, so tabs and spaces
        // return as they were.
        if (line_index < removed.size()) result.append(removed[line_index]);
        result.append(line);
        ++line_index;
    }
    // Lines that blanking left empty at the very end (nothing after the last '\n') get their indent too.
    for (; line_index < removed.size(); ++line_index) result.append(removed[line_index]);

    SharedString shared = make_shared_string(std::move(result));
    cache.store(text, shared, spec->name);
    return shared;
}

size_t blanked_text_cache_size() { return blanked_cache().size(); }

void clear_blanked_text_cache() { blanked_cache().clear(); }

namespace {

std::optional<std::vector<DefinitionSymbol>> symbols_following(std::string_view path, std::string_view text,
                                                               StopToken* stop) {
    const LanguageSpec* spec = language_spec_for_path(path);
    if (spec == nullptr) return std::nullopt;
    LanguageHandle language = grammar_handle(spec->name);
    if (!language) return std::nullopt;
    // A parse that starts while the run is live stops with it, in the parse and in the walk of its tree
    // (counted as abandoned: nothing is kept of it).
    const bool follow_run = stop != nullptr && poll_run(*stop, 0, 1);
    TreePtr tree = stop != nullptr ? parse_with_deadline(spec->name, language.get(), text, *stop, follow_run)
                                   : parse_with_deadline(spec->name, language.get(), text);
    if (!tree) return std::nullopt;

    static constexpr std::string_view WANTED[] = {
        "function", "method", "class", "interface", "struct", "enum", "trait", "type_alias",
        "type_item", "type_spec", "module", "mod_item", "signature",
    };
    static constexpr std::string_view REFUSED[] = {
        "call", "invocation", "expression", "reference", "access", "argument", "parameter", "type_annotation",
    };
    // A refused word outweighs a wanted one: "function_call" contains "function" but is turned
    // down for "call", while "class_declaration" passes.
    auto qualifies = [](std::string_view kind) {
        bool wanted = std::any_of(std::begin(WANTED), std::end(WANTED), [&](auto w) { return contains(kind, w); });
        if (!wanted) return false;
        return std::none_of(std::begin(REFUSED), std::end(REFUSED), [&](auto r) { return contains(kind, r); });
    };

    std::vector<DefinitionSymbol> out;
    // The parent index that the children of each node on the current path receive.
    std::vector<std::optional<size_t>> child_parent;
    uint64_t visited = 0;
    bool live = true;
    walk_preorder(ts_tree_root_node(tree.get()), [&](TSNode node, std::span<const TSNode> ancestors) {
        // Returning false skips a node's children. Once the run has stopped, `live` stays false
        // and each remaining node is turned away at once.
        if (!live || (follow_run && !(live = poll_run(*stop, visited++, SYMBOL_WALK_POLL_STRIDE)))) return false;
        // The number of ancestors is the node's depth, so this drops entries left by finished
        // deeper subtrees and makes back() the direct parent's entry. It depends on each visit
        // that returns true pushing exactly one entry.
        child_parent.resize(ancestors.size());
        const std::optional<size_t> parent = ancestors.empty() ? std::nullopt : child_parent.back();
        std::string_view kind = node_kind(node);
        // A definition of the language is named as its fragment is (a C function by the name under its
        // declarator, a Dart constructor by its class and its own name); any other, or one its fragment
        // leaves unnamed, by its name field.
        std::optional<std::string> name;
        if (qualifies(kind) && !parsers::names_type_only(node)) {
            if (is_definition_kind(*spec, kind)) name = parsers::definition_node_name(*spec, node, ancestors, text);
            if (!name) {
                if (auto field = node_field(node, "name")) name = std::string(node_bytes(*field, text));
            }
        }
        if (!name) {
            // A node that is not recorded passes on the index it received, so definitions below it
            // attach to the nearest recorded one.
            child_parent.push_back(parent);
            return true;
        }
        // Climbs through directly enclosing decorator and export nodes, so that the first line and
        // start line include them; the end line still comes from the definition itself.
        TSNode wrapper = node;
        for (size_t i = ancestors.size(); i > 0; --i) {
            std::string_view up_kind = node_kind(ancestors[i - 1]);
            if (up_kind != "decorated_definition" && up_kind != "export_statement") break;
            wrapper = ancestors[i - 1];
        }
        DefinitionSymbol entry;
        entry.parent = parent;
        entry.name = std::move(*name);
        size_t start = std::min<size_t>(ts_node_start_byte(wrapper), text.size());
        entry.first_line = std::string(util::first_line(text.substr(start)));
        // Tree-sitter counts rows from 0, the symbols count lines from 1.
        entry.start_line = ts_node_start_point(wrapper).row + 1;
        entry.end_line = ts_node_end_point(node).row + 1;
        out.push_back(std::move(entry));
        // The body of a function, a method, a constructor or a destructor is not searched.
        if ((contains(kind, "function") || contains(kind, "method") || contains(kind, "constructor") ||
             contains(kind, "destructor")) &&
            !contains(kind, "signature"))
            return false;
        // The index of the entry just added becomes the parent for its subtree; it stays valid
        // because entries are only appended.
        child_parent.push_back(out.size() - 1);
        return true;
    });
    // A list cut off by the stop is discarded, so callers never take a partial one for the whole.
    if (!live) {
        count_abandoned_parse();
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::vector<DefinitionSymbol>> definition_symbols(std::string_view path, std::string_view text,
                                                                StopToken& stop) {
    return symbols_following(path, text, &stop);
}

std::optional<std::vector<DefinitionSymbol>> definition_symbols(std::string_view path, std::string_view text) {
    return symbols_following(path, text, nullptr);
}

}  // namespace quarvel
