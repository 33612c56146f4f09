// The process environment as one request sees it: read once, when the request starts, into an immutable
// snapshot that the request owns and passes on (its knobs, its cache folders, the environment of every git
// child). In the Python module the snapshot is taken while the interpreter lock is held, so a Python thread
// that changes os.environ meanwhile never meets a request half-way through the process's table.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

class EnvironmentSnapshot {
public:
    // An empty environment.
    EnvironmentSnapshot();
    // The entries "NAME=value" in the order given (an entry without '=' is kept but names nothing).
    explicit EnvironmentSnapshot(const std::vector<std::string>& entries);

    // Reads the process environment now. The Python module calls it only with the interpreter lock held.
    [[nodiscard]] static EnvironmentSnapshot capture();

    // The raw value of `name` (what getenv would answer: the first entry of that name); none when unset.
    // The view lives as long as the snapshot, so a temporary one is not asked.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const& noexcept;
    std::optional<std::string_view> find(std::string_view name) const&& = delete;
    // Every entry, "NAME=value", in the order of the process environment.
    [[nodiscard]] std::span<const std::string_view> entries() const& noexcept;
    std::span<const std::string_view> entries() const&& = delete;

private:
    struct Table;
    explicit EnvironmentSnapshot(std::shared_ptr<const Table> table);
    std::shared_ptr<const Table> table_;
};

// The environment of the request the calling thread serves (installed_environment()), else (a caller
// outside any request, such as a C++ tool or test) the process environment read now.
[[nodiscard]] EnvironmentSnapshot current_environment();

// The request environment installed on the calling thread (by the innermost EnvironmentScope); none outside
// any request.
[[nodiscard]] std::optional<EnvironmentSnapshot> installed_environment();

// Installs `snapshot` as the calling thread's request environment for the scope's life; nests. The Python
// module opens one around every call of the engine, the pool around work handed to it.
class EnvironmentScope {
public:
    explicit EnvironmentScope(EnvironmentSnapshot snapshot);
    ~EnvironmentScope();
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    EnvironmentSnapshot snapshot_;
    const EnvironmentSnapshot* previous_;
};

}  // namespace quarvel
