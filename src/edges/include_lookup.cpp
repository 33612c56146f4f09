// The run-scoped include lookups: a short list of (run, lookup), searched newest first.
#include "edges/include_lookup.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

namespace quarvel::edges {
namespace {

struct Registered {
    const RunContext* run;
    IncludeLookupPtr lookup;
};

std::mutex& registry_mutex() {
    static std::mutex mu;
    return mu;
}

std::vector<Registered>& registry() {
    static std::vector<Registered> list;
    return list;
}

}  // namespace

IncludeLookupScope::IncludeLookupScope(const RunContext* run, IncludeLookupPtr lookup) : run_(run) {
    std::lock_guard lock(registry_mutex());
    registry().push_back(Registered{run, std::move(lookup)});
}

IncludeLookupScope::~IncludeLookupScope() {
    IncludeLookupPtr released;  // dropped after the lock
    std::lock_guard lock(registry_mutex());
    auto& list = registry();
    for (size_t i = list.size(); i-- > 0;) {
        if (list[i].run != run_) continue;
        released = std::move(list[i].lookup);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
}

IncludeLookupPtr include_lookup_of(const RunContext& run) {
    std::lock_guard lock(registry_mutex());
    const auto& list = registry();
    for (size_t i = list.size(); i-- > 0;)
        if (list[i].run == &run) return list[i].lookup;
    return nullptr;
}

}  // namespace quarvel::edges
