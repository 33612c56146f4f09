// What the import statements of one file bind: each local name to a whole module or to one member of a
// module, and the modules whose every name the file takes in (wildcard imports, star re-exports). Filled by
// the Python and JavaScript readings (facts/python.hpp, facts/javascript.hpp); name binding resolves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/types.hpp"

namespace quarvel {

struct ImportBinding {
    enum class Kind : uint8_t { Module, Name };
    Kind kind = Kind::Module;
    std::string module;  // as written (relative dots and specifiers kept)
    std::string name;    // the member imported (Name only; "default" for a default import)

    [[nodiscard]] static ImportBinding of_module(std::string module) {
        return {Kind::Module, std::move(module), {}};
    }
    [[nodiscard]] static ImportBinding of_name(std::string module, std::string name) {
        return {Kind::Name, std::move(module), std::move(name)};
    }
    friend bool operator==(const ImportBinding&, const ImportBinding&) = default;
};

struct FileImports {
    std::vector<std::string> star_modules;  // from M import * / export * from 'M', in text order
    StringMap<ImportBinding> bindings;      // local name -> what it stands for; later statements win

    void bind(std::string_view local, ImportBinding binding);
};
using SharedFileImports = std::shared_ptr<const FileImports>;

}  // namespace quarvel
