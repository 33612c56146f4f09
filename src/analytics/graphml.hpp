// GraphML writer for graph export records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graph_export.hpp"

namespace quarvel {

// The GraphML writer: nodes with path, lines, kind, symbol (when not empty) and token count, edges with weight
// and category.
class GraphmlExportWriter final : public ExportSink {
public:
    explicit GraphmlExportWriter(PieceText& out) : out_(out) {}
    void head(const ExportHead& head) override;
    void node(const ExportNode& node) override;
    void edge(const ExportEdge& edge) override;
    void end() override;

private:
    PieceText& out_;
    uint64_t edges_ = 0;
};

// The records as a GraphML document (the writer's text joined).
[[nodiscard]] std::string write_graphml(const GraphExport& graph_export);

// Text for attribute values and element content: & < > " ' as entity references, a carriage return as a
// character reference; characters XML 1.0 does not allow in a document (control characters other than tab,
// line feed and carriage return, U+FFFE, U+FFFF, and bytes that are not UTF-8) become U+FFFD.
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace quarvel
