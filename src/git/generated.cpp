#include "generated.hpp"

#include <array>
#include <string>

#include "source.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"

namespace quarvel {

namespace {

constexpr std::array<std::string_view, 10> kGeneratedSuffixes{
    ".pb.go", "_pb2.py", "_pb2_grpc.py", ".pb.h", ".pb.cc", ".pb.swift", ".min.js", ".min.css", ".designer.cs", ".api"};

constexpr std::array<std::string_view, 9> kGeneratedDirNames{
    "generated", "gen-java", "gen-go", "gen-py", "gen-cpp", "gen-swift", "__generated__", "autogen", "codegen"};

constexpr std::array<std::string_view, 6> kHeaderMarkers{
    "@generated", "code generated", "auto-generated", "this file is generated", "automatically generated",
    "auto generated"};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string file_name_text(const std::vector<std::string_view>& comps) {
    if (comps.empty()) return {};
    std::string_view last = comps.back();
    if (last == "/" || last == "." || last == "..") return {};
    return utf8_lossy(last);
}

bool head_is_generated(std::string_view text) {
    std::string head;
    auto lines = next_counted_line(text, text_sniff_limits().generated_header_lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) head.push_back('\n');
        head.append(lines[i]);
    }
    head = unicode_lower(head);
    if (head.find("do not edit") != std::string::npos && head.find("generat") != std::string::npos) return true;
    for (std::string_view marker : kHeaderMarkers) {
        size_t at = head.find(marker);
        if (at == std::string::npos) continue;
        if (marker == "@generated") {
            size_t after = at + marker.size();
            if (after < head.size() && head[after] >= 'a' && head[after] <= 'z') continue;
        }
        return true;
    }
    return false;
}

}  // namespace

std::vector<std::string_view> next_counted_line(std::string_view text, size_t n) {
    return util::first_lines(text, n, util::LineCr::AtLineEnd);
}

bool has_generated_header(std::string_view path, std::string_view text) {
    auto comps = util::walker_components(path);
    std::string name = file_name_text(comps);
    for (std::string_view suffix : kGeneratedSuffixes) {
        if (ends_with(name, suffix)) return true;
    }
    if ((name.size() >= 11 && ends_with(name, "_generated.")) ||
        (name.size() >= 15 && ends_with(name, "OuterClass.java"))) {
        return true;
    }
    for (std::string_view c : comps) {
        std::string lowered = unicode_lower(utf8_lossy(c));
        for (std::string_view dir : kGeneratedDirNames) {
            if (lowered == dir) return true;
        }
    }
    return head_is_generated(text);
}

}  // namespace quarvel
