// Filling an import table.
#include "facts/imports.hpp"

namespace quarvel {

void FileImports::bind(std::string_view local, ImportBinding binding) {
    bindings.insert_or_assign(std::string(local), std::move(binding));
}

}  // namespace quarvel
