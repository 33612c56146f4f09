// The include targets a request already holds for its files (kept from earlier requests by the bytes
// they were read from), one of the request's services, so that the C family's include scan takes them
// instead of reading every file again, and hands back what it read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/request_services.hpp"

namespace quarvel::edges {

class IncludeLookup {
public:
    virtual ~IncludeLookup() = default;
    // True when `out` now holds the file's targets as written, each once, in text order; false when the
    // file must be read.
    [[nodiscard]] virtual bool includes_of(std::string_view path, std::vector<std::string>& out) const = 0;
    // The targets read from the file's text now, for later requests (any thread).
    virtual void record_includes(std::string_view path, std::string_view text,
                                 const std::vector<std::string>& targets) const = 0;
};
using IncludeLookupPtr = std::shared_ptr<const IncludeLookup>;

// Makes a lookup the one of the request's services for the scope's lifetime (the one before it is put
// back at its end).
class IncludeLookupScope {
public:
    IncludeLookupScope(RequestServices& services, IncludeLookupPtr lookup);
    ~IncludeLookupScope();
    IncludeLookupScope(const IncludeLookupScope&) = delete;
    IncludeLookupScope& operator=(const IncludeLookupScope&) = delete;

private:
    RequestServices& services_;
    IncludeLookupPtr previous_;
};

}  // namespace quarvel::edges
