#include "hook/git_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include "git/child_settings.hpp"
#include "util/fork_guard.hpp"
#include "util/lines.hpp"
#include "util/request_services.hpp"

namespace quarvel::hook {
namespace {

// The git program a child would run, as the runner finds it, named with what tells one program from
// another that replaced it (device, inode, size, change time); none when there is none.
std::optional<std::string> git_program_identity(const git::GitRun& git) {
    for (const std::string& candidate : git::program_candidates(environment_of(git.services), "git")) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) continue;
        return candidate + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
               std::to_string(st.st_size) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
    }
    return std::nullopt;
}

struct Known {
    std::string identity;
    GitCommandNames names;
};

util::ProcessMutex known_mutex(util::ForkRank::tables);
std::vector<Known>& known() {
    static std::vector<Known> list;
    return list;
}

}  // namespace

GitCommandNames parse_git_command_names(std::string_view listing) {
    auto names = std::make_shared<StringSet>();
    for (std::string_view line : util::split_lines(listing)) {
        if (!line.empty()) names->emplace(line);
    }
    if (names->empty()) return nullptr;
    return names;
}

GitCommandNames installed_git_commands(const git::GitRun& git, const AskGitCommands& ask) {
    const std::optional<std::string> identity = git_program_identity(git);
    if (!identity) return nullptr;
    {
        const std::lock_guard lock(known_mutex);
        for (const Known& k : known()) {
            if (k.identity == *identity) return k.names;
        }
    }
    std::optional<std::string> listing;
    if (ask) {
        listing = ask();
    } else if (auto asked = git::run_git(git, "/", {"--list-cmds=builtins,main,others"})) {
        listing = std::move(asked).value();
    }
    // Not kept when git could not be asked: a later event asks again.
    GitCommandNames names = listing ? parse_git_command_names(*listing) : nullptr;
    if (!names) return nullptr;
    const std::lock_guard lock(known_mutex);
    for (const Known& k : known()) {
        if (k.identity == *identity) return k.names;
    }
    known().push_back(Known{*identity, names});
    return names;
}

}  // namespace quarvel::hook
