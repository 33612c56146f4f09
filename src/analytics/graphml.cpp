/*
 * Turns graph export records into GraphML text. The export is replayed into the writer, which
 * appends markup to the tail of a piecewise text and marks the end of a record, and write_graphml
 * joins the pieces into one string. Text taken from the records passes through text_of and so
 * through xml_escape, while keys, numbers and edge ids are appended directly. The head must come
 * first and the end last, since the head opens the elements that the end closes.
 */
#include "graphml.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "util/sanitize.hpp"

namespace quarvel {

namespace {

constexpr std::string_view GRAPHML_NAMESPACE = "http://graphml.graphdrawing.org/graphml";
constexpr std::string_view GRAPHML_DTD = "http://graphml.graphdrawing.org/dtds/graphml.dtd";
constexpr std::string_view XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Shortest text that reads back as the same value, in plain decimal notation: 2 for 2.0, 0.0000001 for 1e-7.
void append_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    // Tiny values take more room than huge ones: 5e-324 is "0." and 324 decimals, 326 characters,
    // and a minus sign makes 327, so 400 holds any finite double.
    char buf[400];  // the longest plain form of a double has 309 integral digits
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    // On an error the range shrinks to buf..buf and nothing is appended, because the buffer's
    // contents are then unspecified.
    out.append(buf, ec == std::errc{} ? end : buf);
}

// Neither key nor content is escaped here, so the caller passes content that has been through
// text_of or is a plain number.
void append_data(std::string& out, std::string_view key, std::string_view content) {
    out.append("      <data key=\"").append(key).append("\">").append(content).append("</data>\n");
}

// Length of the UTF-8 sequence at text[i] when it is well formed, else 0.
size_t utf8_sequence(std::string_view text, size_t i) {
    // Bytes are compared as unsigned: where char is signed, 0xC3 would be negative and fail the
    // range tests below.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    const size_t left = text.size() - i;
    const auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
    // The lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in overlong
    // form. The length is tested before the continuation byte so that a cut-off sequence at the
    // end is not read past.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Every text of the document is written through here: screened for credentials, then escaped.
std::string text_of(std::string_view text) {
    // Screening has to see the raw text: escaping first would turn an & inside a credential into
    // &amp; and change what is matched. An empty result means the text is used as it came.
    if (const std::optional<SanitizedText> screened = sanitize_if_secret(text)) return xml_escape(screened->text);
    return xml_escape(text);
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '&': out.append("&amp;"); break;
                case '<': out.append("&lt;"); break;
                case '>': out.append("&gt;"); break;
                case '"': out.append("&quot;"); break;
                case '\'': out.append("&apos;"); break;
                // An XML parser turns a literal carriage return into a line feed, so a reference
                // is needed to bring it back unchanged.
                case '\r': out.append("&#xD;"); break;
                case '\t':
                case '\n': out.push_back(static_cast<char>(c)); break;
                default:
                    if (c < 0x20)
                        out.append(REPLACEMENT);  // the other C0 controls are not XML characters
                    else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const size_t len = utf8_sequence(text, i);
        // A bad lead byte is passed over alone, so decoding picks up again at the next byte. For
        // E2 82 41 this gives two U+FFFD, then the letter A.
        if (len == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // U+FFFE and U+FFFF are not XML characters.
        if (len == 3 && c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
            out.append(REPLACEMENT);
        } else {
            out.append(text.substr(i, len));
        }
        // The whole sequence is passed over even when it was replaced, so EF BF BE yields one
        // U+FFFD rather than three.
        i += len;
    }
    return out;
}

void GraphmlExportWriter::head(const ExportHead& head) {
    std::string& out = out_.tail();
    out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    out.append("<graphml xmlns=\"").append(GRAPHML_NAMESPACE).append("\"\n");
    out.append("         xmlns:xsi=\"").append(XSI_NAMESPACE).append("\"\n");
    out.append("         xsi:schemaLocation=\"")
        .append(GRAPHML_NAMESPACE)
        .append(" ")
        .append(GRAPHML_DTD)
        .append("\">\n");
    // The ids declared here are the ones node() and edge() pass to append_data. A new data element
    // needs its key declared here too, for the right element kind.
    out.append("  <key id=\"d_path\" for=\"node\" attr.name=\"path\" attr.type=\"string\"/>\n");
    out.append("  <key id=\"d_lines\" for=\"node\" attr.name=\"lines\" attr.type=\"string\"/>\n");
    out.append("  <key id=\"d_kind\" for=\"node\" attr.name=\"kind\" attr.type=\"string\"/>\n");
    out.append("  <key id=\"d_symbol\" for=\"node\" attr.name=\"symbol\" attr.type=\"string\"/>\n");
    out.append("  <key id=\"d_tokens\" for=\"node\" attr.name=\"token_count\" attr.type=\"int\"/>\n");
    out.append("  <key id=\"d_weight\" for=\"edge\" attr.name=\"weight\" attr.type=\"double\"/>\n");
    out.append("  <key id=\"d_category\" for=\"edge\" attr.name=\"category\" attr.type=\"string\"/>\n");
    out.append("  <graph id=\"").append(text_of(head.name)).append("\" edgedefault=\"directed\">\n");
    out_.record_end();
}

void GraphmlExportWriter::node(const ExportNode& node) {
    std::string& out = out_.tail();
    out.append("    <node id=\"").append(text_of(node.id)).append("\">\n");
    append_data(out, "d_path", text_of(node.path));
    append_data(out, "d_lines", text_of(node.lines));
    append_data(out, "d_kind", text_of(node.kind));
    // A node without a symbol gets no d_symbol element, whereas an empty path, lines or kind is
    // still written as an empty element.
    if (!node.symbol.empty()) append_data(out, "d_symbol", text_of(node.symbol));
    append_data(out, "d_tokens", std::to_string(node.token_count));
    out.append("    </node>\n");
    out_.record_end();
}

void GraphmlExportWriter::edge(const ExportEdge& edge) {
    std::string& out = out_.tail();
    // Edge ids count up from e0 over the writer's lifetime. The head does not reset the counter,
    // so a second document needs a new writer.
    out.append("    <edge id=\"e")
        .append(std::to_string(edges_++))
        .append("\" source=\"")
        .append(text_of(edge.source))
        .append("\" target=\"")
        .append(text_of(edge.target))
        .append("\">\n");
    std::string weight;
    append_number(weight, edge.weight);
    append_data(out, "d_weight", weight);
    append_data(out, "d_category", text_of(edge.category));
    out.append("    </edge>\n");
    out_.record_end();
}

void GraphmlExportWriter::end() {
    out_.tail().append("  </graph>\n</graphml>\n");
}

std::string write_graphml(const GraphExport& graph_export) {
    // The writer keeps a reference to this text, so it is declared first and taken only after the
    // replay has returned.
    PieceText text;
    GraphmlExportWriter writer(text);
    replay_graph_export(graph_export, writer);
    return joined_text(text.take());
}

}  // namespace quarvel
