// Paths compared as paths (see util/path_compare.hpp).
#include "util/path_compare.hpp"

#include <algorithm>

#include "util/path_text.hpp"

namespace quarvel {

namespace {

std::string join_components(const std::vector<std::string_view>& comps, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && !(i == 1 && comps[0] == "/")) out.push_back('/');
        out.append(comps[i]);
    }
    return out;
}

}  // namespace

std::string path_key(std::string_view path) {
    const auto comps = util::walker_components(path);
    return join_components(comps, comps.size());
}

bool same_path(std::string_view a, std::string_view b) {
    return a == b || util::walker_components(a) == util::walker_components(b);
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
    const auto pc = util::walker_components(path);
    const auto xc = util::walker_components(prefix);
    return xc.size() <= pc.size() && std::equal(xc.begin(), xc.end(), pc.begin());
}

bool path_order_less(std::string_view a, std::string_view b) {
    const auto ca = util::walker_components(a);
    const auto cb = util::walker_components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::string parent_path_key(std::string_view path) {
    const auto comps = util::walker_components(path);
    if (comps.empty()) return {};
    return join_components(comps, comps.size() - 1);
}

}  // namespace quarvel
