// Graph exports: a project graph at the fragment, file or directory level as ordered node and edge
// records with every value in its final form, made one at a time for a writer (the JSON writer here, the
// GraphML one in graphml.hpp), which screens every text for credentials as it writes it. A writer appends to
// text pieces as each record is made, so that an export of millions of records holds its text and one record,
// never the records themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project_graph.hpp"
#include "util/result.hpp"
#include "util/request_services.hpp"

namespace quarvel {

struct ExportNode {
    std::string id;
    std::string label;
    std::string path;
    std::string lines;  // empty above the fragment level
    std::string kind;
    std::string symbol;
    uint32_t token_count = 0;
};

struct ExportEdge {
    std::string source;
    std::string source_symbol;
    std::string target;
    std::string target_symbol;
    double weight = 0.0;
    std::string category;
};

// What an export says before its records.
struct ExportHead {
    std::string name;
    std::string type = "project_graph";
    uint64_t node_count = 0;
    uint64_t edge_count = 0;
};

// The receiver of an export, record by record in document order: the head, every node, every edge, then end.
class ExportSink {
public:
    virtual ~ExportSink() = default;
    virtual void head(const ExportHead& head) = 0;
    virtual void node(const ExportNode& node) = 0;
    virtual void edge(const ExportEdge& edge) = 0;
    virtual void end() = 0;
};

// Makes the export of the level "fragment", "file" or "directory" into `sink`; any other level fails with the
// level parser's error before the sink hears of it.
[[nodiscard]] Status<> make_graph_export(const ProjectGraph& project, std::string_view level, ExportSink& sink,
                                         StopToken* run);

// The whole export as records.
struct GraphExport : ExportHead {
    std::vector<ExportNode> nodes;
    std::vector<ExportEdge> edges;
};

[[nodiscard]] Result<GraphExport> build_graph_export(const ProjectGraph& project, std::string_view level,
                                                     StopToken* run);

// Text made in pieces of about `piece_bytes`, each cut where a record ends (so never inside a character): a
// text of gigabytes grows without copying what it holds, and its reader may free each piece once read. The
// default piece is larger than any block the allocator keeps for reuse, so each is mapped on its own and a
// piece freed is memory returned.
class PieceText {
public:
    static constexpr size_t PIECE_BYTES = size_t{32} << 20;

    explicit PieceText(size_t piece_bytes = PIECE_BYTES) : piece_bytes_(piece_bytes) { start_piece(); }
    // The piece being written.
    [[nodiscard]] std::string& tail() noexcept { return tail_; }
    // A record ends here: the tail becomes a piece of its own once it is full.
    void record_end();
    // The pieces in order, the tail last; the text is left empty.
    [[nodiscard]] std::vector<std::string> take();

private:
    void start_piece();

    size_t piece_bytes_;
    std::vector<std::string> pieces_;
    std::string tail_;
};

// The JSON writer: two-space indentation, keys in record field order, a finite weight as its shortest
// round-trip number and a non-finite one as null, ending in one line feed.
class JsonExportWriter final : public ExportSink {
public:
    explicit JsonExportWriter(PieceText& out) : out_(out) {}
    void head(const ExportHead& head) override;
    void node(const ExportNode& node) override;
    void edge(const ExportEdge& edge) override;
    void end() override;

private:
    enum class Section : uint8_t { Head, Nodes, Edges };
    // Moves on to `section`, closing the arrays before it.
    void enter(Section section);
    void open_item();

    PieceText& out_;
    Section section_ = Section::Head;
    bool empty_ = true;  // no item yet in the current array
};

// The records as JSON text (the writer's text joined).
[[nodiscard]] std::string graph_export_json(const GraphExport& graph_export);

// Feeds records to a sink as make_graph_export would.
void replay_graph_export(const GraphExport& graph_export, ExportSink& sink);

// The pieces joined.
[[nodiscard]] std::string joined_text(std::vector<std::string>&& pieces);

}  // namespace quarvel
