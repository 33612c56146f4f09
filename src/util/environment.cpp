/*
 * Copies environment strings into an immutable table and answers name lookups from it. Copies of a
 * snapshot share one table through a shared_ptr, so returning one by value copies no entries. A
 * thread-local pointer names the snapshot of the thread's innermost scope; when it is null, one
 * accessor captures the process environment afresh and the other returns none.
 */
#include "util/environment.hpp"

#include <utility>

extern char** environ;

namespace quarvel {

// The entries' bytes in one buffer and a view of each entry (into the buffer, which never changes once the
// table is built). A lookup walks the entries, as getenv does: a request looks up a few dozen names.
struct EnvironmentSnapshot::Table {
    std::string bytes;
    std::vector<std::string_view> entries;

    template <class Entries>
    explicit Table(const Entries& given) {
        size_t total = 0;
        for (std::string_view e : given) total += e.size();
        bytes.reserve(total);
        for (std::string_view e : given) bytes.append(e);
        entries.reserve(given.size());
        // Views are cut only after the last append, since a growing buffer could move and leave
        // them dangling. "A=1" and "BC=2" give offsets 0 and 3.
        size_t at = 0;
        for (std::string_view e : given) {
            entries.push_back(std::string_view(bytes).substr(at, e.size()));
            at += e.size();
        }
    }
};

EnvironmentSnapshot::EnvironmentSnapshot() : EnvironmentSnapshot(std::vector<std::string>{}) {}

EnvironmentSnapshot::EnvironmentSnapshot(const std::vector<std::string>& entries)
    : table_(std::make_shared<const Table>(entries)) {}

EnvironmentSnapshot::EnvironmentSnapshot(std::shared_ptr<const Table> table) : table_(std::move(table)) {}

EnvironmentSnapshot EnvironmentSnapshot::capture() {
    std::vector<std::string_view> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    return EnvironmentSnapshot(std::make_shared<const Table>(entries));
}

std::optional<std::string_view> EnvironmentSnapshot::find(std::string_view name) const& noexcept {
    if (name.empty()) return std::nullopt;
    // The size test keeps the index in range. For "PATH", the entry "PATH=/bin" yields "/bin" and
    // "PATH=" an empty value, while "PATHS=x" fails on the character at index 4.
    for (std::string_view entry : table_->entries)
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name))
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

std::span<const std::string_view> EnvironmentSnapshot::entries() const& noexcept { return table_->entries; }

namespace {
thread_local const EnvironmentSnapshot* t_scoped_environment = nullptr;
}  // namespace

std::optional<EnvironmentSnapshot> installed_environment() {
    if (t_scoped_environment != nullptr) return *t_scoped_environment;
    return std::nullopt;
}

EnvironmentSnapshot current_environment() {
    if (t_scoped_environment != nullptr) return *t_scoped_environment;
    return EnvironmentSnapshot::capture();
}

// The address of the member is published, not that of the argument, so the pointer stays valid for
// the scope's life.
EnvironmentScope::EnvironmentScope(EnvironmentSnapshot snapshot)
    : snapshot_(std::move(snapshot)), previous_(std::exchange(t_scoped_environment, &snapshot_)) {}

// Scopes must end in reverse order, on the thread that opened them, for this to restore the right
// pointer.
EnvironmentScope::~EnvironmentScope() { t_scoped_environment = previous_; }

}  // namespace quarvel
