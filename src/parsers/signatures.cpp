#include "signatures.hpp"

#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/pool.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"
#include "util/tokenizer.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace quarvel {
namespace {

std::optional<FragmentKind> signature_kind(FragmentKind kind) {
    switch (kind) {
        case FragmentKind::Function:
        case FragmentKind::Variable:
            return FragmentKind::FunctionSignature;
        case FragmentKind::Class:
            return FragmentKind::ClassSignature;
        case FragmentKind::Struct:
            return FragmentKind::StructSignature;
        case FragmentKind::Interface:
            return FragmentKind::InterfaceSignature;
        case FragmentKind::Enum:
            return FragmentKind::EnumSignature;
        default:
            return std::nullopt;
    }
}

struct Counts {
    int64_t open_parens = 0;
    int64_t close_parens = 0;
    int64_t open_braces = 0;
    int64_t close_braces = 0;
};

// Parentheses and braces outside quoted runs. Quote state starts fresh on every line.
Counts count_brackets(std::string_view line, bool apostrophe_quotes) {
    Counts counts;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        switch (c) {
            case '"':
            case '`':
                quote = c;
                break;
            case '\'':
                if (apostrophe_quotes) quote = c;
                break;
            case '(':
                ++counts.open_parens;
                break;
            case ')':
                ++counts.close_parens;
                break;
            case '{':
                ++counts.open_braces;
                break;
            case '}':
                ++counts.close_braces;
                break;
            default:
                break;
        }
    }
    return counts;
}

// Whether a line of Python ends with the colon that opens a block: the last character outside quoted runs
// and before a comment is a colon (`class Foo:`, `class Foo:  # note`).
bool ends_with_block_colon(std::string_view line) {
    char quote = 0;
    char last = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            last = c;
            continue;
        }
        if (c == '#') break;
        if (c == '"' || c == '\'') quote = c;
        if (c != ' ' && c != '\t' && c != '\r') last = c;
    }
    return quote == 0 && last == ':';
}

// A definition's lines read as far as they are asked for, each with its bracket counts: the header of a
// long definition is a few lines, and its body need not be cut into lines at all.
class HeaderLines {
public:
    HeaderLines(std::string_view text, bool apostrophe_quotes) : reader_(text), apostrophe_quotes_(apostrophe_quotes) {}

    // Whether line i exists (reading up to it).
    bool has(size_t i) {
        while (lines_.size() <= i && !done_) {
            std::string_view line;
            if (!reader_.next(line)) {
                done_ = true;
                break;
            }
            lines_.push_back(line);
            counts_.push_back(count_brackets(line, apostrophe_quotes_));
        }
        return i < lines_.size();
    }
    std::string_view line(size_t i) const { return lines_[i]; }
    const Counts& counts(size_t i) const { return counts_[i]; }
    // The number of lines of the whole text.
    size_t size() {
        while (has(lines_.size())) {
        }
        return lines_.size();
    }

private:
    util::LineReader reader_;
    bool apostrophe_quotes_;
    bool done_ = false;
    std::vector<std::string_view> lines_;
    std::vector<Counts> counts_;
};

// How a language opens a definition's body where no bracket does.
enum class BodyOpener : uint8_t {
    Brackets,
    Colon,    // Python: the colon that ends the line (`class Foo:`)
    LineEnd,  // Ruby: the end of the line once the parameters' brackets are closed (`def name`, `class Foo < Bar`)
};

// Number of header lines of a definition's lines (at least 1 when there are lines).
size_t header_line_count(HeaderLines& lines, BodyOpener opener) {
    // Decorator and attribute lines, and the lines of a decorator's open argument list.
    size_t header_start = 0;
    bool found = false;
    int64_t balance = 0;
    for (size_t i = 0; lines.has(i); ++i) {
        std::string_view trimmed = trim_start_unicode_white_space(lines.line(i));
        bool skipped = trimmed.starts_with('@') || trimmed.starts_with("#[") || balance > 0;
        if (!skipped) {
            header_start = i;
            found = true;
            break;
        }
        const Counts& c = lines.counts(i);
        balance += c.open_parens - c.close_parens;
        // An annotation that shares its line with the definition (`@Override public T peek() {`): the line
        // opens the body, and the header ends with it.
        if (balance <= 0 && c.open_braces > c.close_braces) return i + 1;
    }
    if (!found) header_start = 0;

    // The body opener.
    int64_t parens = 0;
    bool paren_seen = false;
    for (size_t i = header_start; lines.has(i); ++i) {
        const Counts& c = lines.counts(i);
        parens += c.open_parens - c.close_parens;
        // In Python the colon that ends the line opens the body (`class Foo:` has no parentheses to close).
        if (opener == BodyOpener::Colon && parens <= 0 && ends_with_block_colon(lines.line(i))) return i + 1;
        if (opener == BodyOpener::LineEnd && parens <= 0) return i + 1;
        if (c.open_parens > 0) {
            paren_seen = true;
            if (parens <= 0) return i + 1;
        } else if (parens <= 0 && (c.open_braces > c.close_braces || paren_seen)) {
            return i + 1;
        }
    }
    return std::min(header_start + 2, lines.size() - 1) + 1;
}

}  // namespace

namespace {

// Parents per pool task when signatures are cut.
constexpr size_t SIGNATURE_GRAIN = 256;

// The signature fragment of one parent: its header lines under the signature kind of its kind, when the
// parent is long enough and the header ends before the parent does.
std::optional<Fragment> signature_of(const Fragment& parent) {
    auto kind = signature_kind(parent.kind);
    if (!kind) return std::nullopt;
    const uint64_t span = uint64_t{parent.end_line()} - parent.start_line() + 1;
    if (span < SIGNATURE_MIN_SPAN_LINES) return std::nullopt;
    const bool apostrophe_quotes = !parent.path().ends_with(main_extension(LanguageId::rust));
    HeaderLines lines(parent.content_view(), apostrophe_quotes);
    if (!lines.has(0)) return std::nullopt;
    const BodyOpener opener = ends_with_extension_of(parent.path(), LanguageId::python) ? BodyOpener::Colon
                              : ends_with_extension_of(parent.path(), LanguageId::ruby) ? BodyOpener::LineEnd
                                                                                        : BodyOpener::Brackets;
    const size_t count = header_line_count(lines, opener);
    const uint64_t end = uint64_t{parent.start_line()} + count - 1;
    // A header that reaches the parent's last line would be the parent again under a signature kind.
    if (end >= parent.end_line()) return std::nullopt;

    std::string content;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) content.push_back('\n');
        content.append(lines.line(i));
    }
    Fragment sig;
    sig.symbol = parent.symbol;
    sig.id = fragment_id_for(parent.id.path, parent.start_line(), static_cast<uint32_t>(end));
    sig.content = make_shared_string(std::move(content));
    sig.identifiers = parent.identifiers;
    sig.token_count = 0;
    sig.kind = *kind;
    return sig;
}

}  // namespace

std::optional<Fragment> definition_head(const Fragment& definition, uint32_t last_line) {
    const uint32_t first = definition.start_line();
    if (definition.end_line() <= first) return std::nullopt;
    last_line = std::clamp(last_line, first, definition.end_line() - 1);
    std::string content;
    util::LineReader reader(definition.content_view());
    std::string_view line;
    for (uint32_t n = first; n <= last_line && reader.next(line); ++n) {
        if (n > first) content.push_back('\n');
        content.append(line);
    }
    if (reader.line_number() == 0) return std::nullopt;
    Fragment head;
    head.symbol = definition.symbol;
    head.id = fragment_id_for(definition.id.path, first, first + static_cast<uint32_t>(reader.line_number()) - 1);
    head.identifiers = definition.identifiers;
    const uint64_t tokens = uint64_t{estimate_tokens(content)} + fixed_limits().fragment_token_overhead;
    head.token_count = tokens > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(tokens);
    head.content = make_shared_string(std::move(content));
    head.kind = signature_kind(definition.kind).value_or(FragmentKind::FunctionSignature);
    return head;
}

std::vector<Fragment> signature_fragments(std::span<const Fragment> fragments) {
    // The signature of each parent is cut on the pool; they are then taken in parent order, each id once.
    std::vector<std::optional<Fragment>> cut(fragments.size());
    pool::parallel_chunks(fragments.size(), SIGNATURE_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) cut[i] = signature_of(fragments[i]);
    });
    std::vector<Fragment> out;
    FragmentIdSet produced;
    for (std::optional<Fragment>& sig : cut) {
        if (!sig || !produced.insert(sig->id).second) continue;
        out.push_back(std::move(*sig));
    }
    return out;
}

}  // namespace quarvel
