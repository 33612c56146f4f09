// Code spans for repository texts in markdown.
#include "util/markdown.hpp"

#include <algorithm>

namespace quarvel::util {

std::string code_span(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string body;
    body.reserve(text.size());
    size_t run = 0;
    size_t longest = 0;
    for (const char ch : text) {
        // The unsigned copy matters for UTF-8: where char is signed, a byte of 0x80 or more is
        // negative and would pass the test for control bytes.
        const auto c = static_cast<unsigned char>(ch);
        run = ch == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
        if (c < 0x20 || c == 0x7F) {
            body.append("\\x").push_back(hex[c >> 4]);
            body.push_back(hex[c & 0xF]);
        } else {
            body.push_back(ch);
        }
    }
    // Leaving here keeps front() and back() below from being called on an empty string, which is
    // undefined.
    if (body.empty()) return "` `";
    const bool all_spaces = body.find_first_not_of(' ') == std::string::npos;
    const bool pad = body.front() == '`' || body.back() == '`' ||
                     (body.front() == ' ' && body.back() == ' ' && !all_spaces);
    // For "a``b`" the run goes 1, 2, 0, 1, so longest is 2 and the fence has three backticks.
    const std::string fence(longest + 1, '`');
    std::string out;
    out.reserve(body.size() + 2 * fence.size() + 2);
    out.append(fence);
    if (pad) out.push_back(' ');
    out.append(body);
    if (pad) out.push_back(' ');
    out.append(fence);
    return out;
}

}  // namespace quarvel::util
