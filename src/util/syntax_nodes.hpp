// Small helpers over tree-sitter syntax-tree nodes shared by every tree walk (the parse strategies, the
// language facts and the builders that read syntax trees): kinds, children, spans, fields and a
// cursor-driven pre-order walk. They read nodes only; they know no language and no grammar table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace quarvel {

// The node's kind as a view of the grammar's static name ("" for a null node).
inline std::string_view node_kind(TSNode node) noexcept {
    if (ts_node_is_null(node)) return {};
    const char* kind = ts_node_type(node);
    return kind ? std::string_view(kind) : std::string_view{};
}

// All children (named and anonymous) in document order, read with one cursor pass.
std::vector<TSNode> node_children(TSNode node);
// The named children in document order.
std::vector<TSNode> node_named_children(TSNode node);

// The bytes of the node's span in `text` (clamped to the text), no UTF-8 check.
inline std::string_view node_bytes(TSNode node, std::string_view text) noexcept {
    size_t start = ts_node_start_byte(node);
    size_t end = ts_node_end_byte(node);
    if (start > text.size()) start = text.size();
    if (end > text.size()) end = text.size();
    if (end < start) end = start;
    return text.substr(start, end - start);
}

// The node's last line, 1-based: a node that takes in the line feed of its last line ends at the start of
// the next line, and its last line is the one before.
inline uint32_t node_last_line(TSNode node) noexcept {
    const TSPoint end = ts_node_end_point(node);
    if (end.column == 0 && end.row > ts_node_start_point(node).row) return end.row;
    return end.row + 1;
}

// Pre-order walk of `root` and everything below it with one tree cursor. `visit(node, ancestors)`
// gets the node's ancestors from `root` down to its parent (empty for `root`) and answers whether to
// walk the node's children. Never calls ts_node_parent, so a wide or deep tree costs O(nodes).
template <class Visit>
void walk_preorder(TSNode root, Visit&& visit) {
    if (ts_node_is_null(root)) return;
    struct Cursor {
        TSTreeCursor cursor;
        explicit Cursor(TSNode node) : cursor(ts_tree_cursor_new(node)) {}
        ~Cursor() { ts_tree_cursor_delete(&cursor); }
        Cursor(const Cursor&) = delete;
        Cursor& operator=(const Cursor&) = delete;
    } c(root);
    std::vector<TSNode> ancestors;
    // Per ancestor, the children after the current one: the last child goes up without asking the cursor
    // for a sibling it would have to search for in vain. A node without children (most nodes are tokens)
    // skips the cursor's search for a first child.
    std::vector<uint32_t> left;
    for (;;) {
        TSNode node = ts_tree_cursor_current_node(&c.cursor);
        if (visit(node, std::span<const TSNode>(ancestors))) {
            const uint32_t children = ts_node_child_count(node);
            if (children != 0 && ts_tree_cursor_goto_first_child(&c.cursor)) {
                ancestors.push_back(node);
                left.push_back(children - 1);
                continue;
            }
        }
        for (;;) {
            if (!ancestors.empty() && left.back() != 0 && ts_tree_cursor_goto_next_sibling(&c.cursor)) {
                --left.back();
                break;
            }
            if (ancestors.empty() || !ts_tree_cursor_goto_parent(&c.cursor)) return;
            ancestors.pop_back();
            left.pop_back();
        }
    }
}

// The first child (named or anonymous) of the given kind.
std::optional<TSNode> child_of_kind(TSNode node, std::string_view kind);

// The child in a grammar field; none when the grammar has no such field or the node lacks it.
std::optional<TSNode> node_field(TSNode node, std::string_view field);

}  // namespace quarvel
