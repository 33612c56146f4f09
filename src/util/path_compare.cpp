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

// Whether the path is its own key: no empty component (no "//", no trailing '/') and no "." component but
// a relative path's first.
bool is_own_key(std::string_view path) {
    if (path.empty() || path == "/") return true;
    if (path.back() == '/') return false;
    size_t pos = path.front() == '/' ? 1 : 0;
    bool first = pos == 0;
    while (true) {
        const size_t slash = path.find('/', pos);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view seg = path.substr(pos, end - pos);
        if (seg.empty() || (seg == "." && !first)) return false;
        if (slash == std::string_view::npos) return true;
        first = false;
        pos = slash + 1;
    }
}

// The two paths' walker components compared one by one (negative, zero or positive as `a` sorts before, with
// or after `b`), without taking them apart on the heap.
int compare_components(std::string_view a, std::string_view b) noexcept {
    util::WalkerCursor ca(a);
    util::WalkerCursor cb(b);
    std::string_view x;
    std::string_view y;
    while (true) {
        const bool more_a = ca.next(x);
        const bool more_b = cb.next(y);
        if (!more_a || !more_b) return static_cast<int>(more_a) - static_cast<int>(more_b);
        if (const int c = x.compare(y); c != 0) return c;
    }
}

}  // namespace

std::string path_key(std::string_view path) {
    if (is_own_key(path)) return std::string(path);
    const auto comps = util::walker_components(path);
    return join_components(comps, comps.size());
}

bool same_path(std::string_view a, std::string_view b) { return a == b || compare_components(a, b) == 0; }

bool path_starts_with(std::string_view path, std::string_view prefix) {
    const auto pc = util::walker_components(path);
    const auto xc = util::walker_components(prefix);
    return xc.size() <= pc.size() && std::equal(xc.begin(), xc.end(), pc.begin());
}

bool path_order_less(std::string_view a, std::string_view b) { return compare_components(a, b) < 0; }

std::string parent_path_key(std::string_view path) {
    const auto comps = util::walker_components(path);
    if (comps.empty()) return {};
    return join_components(comps, comps.size() - 1);
}

}  // namespace quarvel
