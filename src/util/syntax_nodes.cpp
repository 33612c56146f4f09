/*
 * Reads the children and fields of tree-sitter nodes. The one cursor pass is in node_children;
 * node_named_children filters its vector and child_of_kind searches it, so a null node gives them
 * nothing to look at. By contrast, node_field goes through the grammar's field ids and does its
 * own null check.
 */
#include "util/syntax_nodes.hpp"

#include <cstdint>

namespace quarvel {

std::vector<TSNode> node_children(TSNode node) {
    std::vector<TSNode> out;
    if (ts_node_is_null(node)) return out;
    uint32_t count = ts_node_child_count(node);
    if (count == 0) return out;
    out.reserve(count);
    // The cursor owns memory of its own, so it has to be deleted once the siblings are read.
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            out.push_back(ts_tree_cursor_current_node(&cursor));
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    return out;
}

std::vector<TSNode> node_named_children(TSNode node) {
    std::vector<TSNode> out = node_children(node);
    std::erase_if(out, [](TSNode n) { return !ts_node_is_named(n); });
    return out;
}

std::optional<TSNode> node_field(TSNode node, std::string_view field) {
    if (ts_node_is_null(node)) return std::nullopt;
    const TSLanguage* language = ts_node_language(node);
    TSFieldId id = ts_language_field_id_for_name(language, field.data(), static_cast<uint32_t>(field.size()));
    // Tree-sitter numbers fields from 1; 0 means the language has no field of that name.
    if (id == 0) return std::nullopt;
    TSNode child = ts_node_child_by_field_id(node, id);
    if (ts_node_is_null(child)) return std::nullopt;
    return child;
}

std::optional<TSNode> child_of_kind(TSNode node, std::string_view kind) {
    for (TSNode child : node_children(node)) {
        if (node_kind(child) == kind) return child;
    }
    return std::nullopt;
}

}  // namespace quarvel
