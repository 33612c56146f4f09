#include "impact/definition_shape.hpp"

#include "util/lines.hpp"

namespace quarvel::impact {
namespace {

bool is_decorator_line(std::string_view line) { return trim_start_unicode_white_space(line).starts_with('@'); }

bool is_type_like(FragmentKind k) {
    return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

uint64_t span_of(const Fragment& f) { return uint64_t{f.end_line()} - f.start_line() + 1; }

}  // namespace

bool is_member_holder_kind(FragmentKind kind) noexcept { return is_type_like(kind) || kind == FragmentKind::Impl; }

bool is_other_fragment(const Fragment& a, const Fragment& b) noexcept {
    return a.id.hash != b.id.hash || a.start_line() != b.start_line() || a.end_line() != b.end_line();
}

bool spans(const Fragment& outer, const Fragment& inner) noexcept {
    return outer.start_line() <= inner.start_line() && outer.end_line() >= inner.end_line();
}

size_t code_line_indent(std::string_view text) {
    util::LineReader reader(text, util::LineCr::AtLineEnd);
    for (std::string_view line; reader.next(line);) {
        if (is_blank(line) || is_decorator_line(line)) continue;
        return line.size() - trim_start_unicode_white_space(line).size();
    }
    return 0;
}

std::string_view strip_leading_decorators(std::string_view text) {
    util::LineReader reader(text, util::LineCr::AtLineEnd);
    for (;;) {
        const size_t start = reader.offset();
        std::string_view line;
        if (!reader.next(line)) return {};
        if (is_blank(line) || is_decorator_line(line)) continue;
        return text.substr(start);
    }
}

const Fragment* enclosing_type_fragment(const Fragment& definition, std::span<const Fragment* const> file_fragments) {
    const std::string_view path = definition.path();
    const Fragment* best = nullptr;
    for (const Fragment* f : file_fragments) {
        if (f->path() != path || !is_other_fragment(*f, definition) || !is_type_like(f->kind)) continue;
        if (!spans(*f, definition)) continue;
        if (!best || span_of(*f) < span_of(*best)) best = f;
    }
    if (best) return best;
    const size_t indent = code_line_indent(definition.content_view());
    if (indent == 0) return nullptr;
    for (const Fragment* f : file_fragments) {
        if (f->path() != path || !is_other_fragment(*f, definition) || !is_type_like(f->kind)) continue;
        if (f->start_line() > definition.start_line()) continue;
        if (code_line_indent(f->content_view()) >= indent) continue;
        if (!best || f->start_line() >= best->start_line()) best = f;
    }
    return best;
}

bool is_member_definition(const Fragment& definition, std::span<const Fragment* const> file_fragments) {
    if (enclosing_type_fragment(definition, file_fragments)) return true;
    const std::string_view head = trim_start_unicode_white_space(strip_leading_decorators(definition.content_view()));
    if (head.starts_with("fun ")) {
        std::string_view rest = head.substr(4);
        rest = rest.substr(0, rest.find('('));
        if (rest.find('.') != std::string_view::npos) return true;
    }
    for (const Fragment* f : file_fragments) {
        if (f->path() != definition.path() || !is_other_fragment(*f, definition)) continue;
        if (!is_type_like(f->kind) && f->kind != FragmentKind::Impl) continue;
        if (spans(*f, definition)) return true;
    }
    return false;
}

bool is_object_literal_holder(const Fragment& definition, const Fragment& holder) {
    if (holder.kind != FragmentKind::Variable || !is_other_fragment(holder, definition)) return false;
    if (!spans(holder, definition)) return false;
    const std::string_view text = holder.content_view();
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    return trim_start_unicode_white_space(text.substr(eq + 1)).starts_with('{');
}

}  // namespace quarvel::impact
