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

// The components of a path one by one, as walker_components lists them, without a list.
class ComponentCursor {
public:
    explicit ComponentCursor(std::string_view path) : path_(path), root_(!path.empty() && path.front() == '/') {}

    bool next(std::string_view& out) {
        if (root_) {
            root_ = false;
            emitted_ = true;
            out = "/";
            return true;
        }
        while (pos_ <= path_.size()) {
            size_t slash = path_.find('/', pos_);
            if (slash == std::string_view::npos) slash = path_.size();
            const std::string_view seg = path_.substr(pos_, slash - pos_);
            pos_ = slash + 1;
            if (seg.empty() || (seg == "." && emitted_)) continue;
            emitted_ = true;
            out = seg;
            return true;
        }
        return false;
    }

private:
    std::string_view path_;
    size_t pos_ = 0;
    bool root_ = false;
    bool emitted_ = false;
};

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

}  // namespace

std::string path_key(std::string_view path) {
    if (is_own_key(path)) return std::string(path);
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
    ComponentCursor ca(a);
    ComponentCursor cb(b);
    std::string_view x;
    std::string_view y;
    while (true) {
        const bool more_a = ca.next(x);
        if (!cb.next(y)) return false;
        if (!more_a) return true;
        if (x != y) return x < y;
    }
}

std::string parent_path_key(std::string_view path) {
    const auto comps = util::walker_components(path);
    if (comps.empty()) return {};
    return join_components(comps, comps.size() - 1);
}

}  // namespace quarvel
