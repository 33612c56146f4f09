#include "git/ignore_answers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "git/runner.hpp"
#include "util/bounded_cache.hpp"
#include "util/environment.hpp"
#include "util/file_stamp.hpp"
#include "util/lines.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"
#include "util/text.hpp"


namespace quarvel::git {
namespace {

namespace fs = std::filesystem;

// Most entries kept for one repository, and most repositories kept (more empty the store whole).
constexpr size_t MAX_KEPT_ENTRIES = size_t{1} << 21;
constexpr size_t MAX_KEPT_REPOSITORIES = 8;
// Directories a pooled task stamps.
constexpr size_t STAMP_GRAIN = 256;

std::optional<std::string> first_line_of_file(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The value of the last record of `key` (lower case) in a "git config --list -z" listing; a key listed
// without a value gives the empty optional inside.
std::optional<std::optional<std::string_view>> last_configured(std::string_view config_list, std::string_view key) {
    std::optional<std::optional<std::string_view>> value;
    for (std::string_view record : util::split_nul(config_list)) {
        const size_t nl = record.find('\n');
        if (ascii_lower(record.substr(0, nl)) != key) continue;
        value.emplace();
        if (nl != std::string_view::npos) value->emplace(record.substr(nl + 1));
    }
    return value;
}

// The user's excludes file as git finds it: core.excludesFile from the configuration listing, else the
// XDG default.
fs::path excludes_file(const EnvironmentSnapshot& environment, const fs::path& root, const std::string& config_list) {
    std::optional<std::string> configured;
    if (const auto value = last_configured(config_list, "core.excludesfile"); value && *value) configured = std::string(**value);
    const std::optional<std::string_view> home = environment.find("HOME");
    if (configured) {
        if (configured->starts_with("~/") && home) return fs::path(*home) / configured->substr(2);
        const fs::path p(*configured);
        return p.is_relative() ? root / p : p;  // git runs in the root
    }
    const std::optional<std::string_view> xdg = environment.find("XDG_CONFIG_HOME");
    if (xdg && !xdg->empty()) return fs::path(*xdg) / "git" / "ignore";
    if (home) return fs::path(*home) / ".config" / "git" / "ignore";
    return {};
}

// "git config --list -z" of the repository, asked once per request: the request's checks see the same
// configuration.
std::optional<std::string> configuration_listing(const GitRun& git, std::string_view root) {
    auto ask = [&]() -> RememberedAnswerPtr {
        auto listed = run_git_bytes(git, root, std::vector<std::string>{"config", "--list", "-z"});
        if (!listed.ok()) return nullptr;
        return std::make_shared<const RememberedAnswer>(RememberedAnswer{0, std::move(listed).value(), {}});
    };
    const RememberedAnswerPtr answer = git.services.answer_once("ignore rules: configuration of " + std::string(root), ask, &git.stop);
    if (!answer) return std::nullopt;
    return answer->out;
}

// The answers kept for one repository, under the stamp of its repository-wide rules (IgnoreRules::globals).
struct Kept {
    StringMap<std::string> dirs;
    IgnoreMatches matches;
};

using KeptAnswers = util::BoundedCache<Kept, std::string>;

KeptAnswers& kept_answers() {
    static KeptAnswers kept(MAX_KEPT_REPOSITORIES - 1);
    return kept;
}

// True when no directory stamp of `rules` contradicts the kept one.
bool dirs_agree(const Kept& kept, const IgnoreRules& rules) {
    for (const auto& [dir, stamp] : rules.dirs) {
        auto it = kept.dirs.find(dir);
        if (it != kept.dirs.end() && it->second != stamp) return false;
    }
    return true;
}

}  // namespace

IgnoreRules ignore_rules_now(const GitRun& git, std::string_view root, std::string_view quarvel_rules, std::span<const std::string> dirs) {
    IgnoreRules rules;
    rules.root = std::string(root);
    FileStamper stamper;
    const fs::path root_path{std::string(root)};

    std::string& g = rules.globals;
    g += "quarvel rules\n";
    g += quarvel_rules;
    g.push_back('\0');
    // The environment git reads its configuration and repository through (what reaches its children).
    const EnvironmentSnapshot environment = environment_of(git.services);
    for (std::string_view v : environment.entries()) {
        const bool git_variable = v.starts_with("GIT_") && !removed_from_git_children(v.substr(0, v.find('=')));
        if (git_variable || v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=")) {
            g += v;
            g.push_back('\0');
        }
    }
    auto git_dir = run_git_bytes(git, root, std::vector<std::string>{"rev-parse", "--git-dir"});  // a path: its bytes
    const std::optional<std::string> config = configuration_listing(git, root);
    if (!git_dir.ok() || !config) return rules;  // not stable
    fs::path gd{std::string(trim_unicode_white_space(git_dir.value()))};
    if (gd.is_relative()) gd = root_path / gd;
    fs::path common = gd;
    if (auto c = first_line_of_file(gd / "commondir")) {
        common = fs::path(*c);
        if (common.is_relative()) common = gd / common;
    }
    g += "config\n";
    g += *config;
    g.push_back('\0');
    for (const fs::path& p : {gd / "index", gd / "info" / "exclude", common / "info" / "exclude",
                              excludes_file(environment, root_path, *config)}) {
        if (p.empty()) continue;
        g += p.native();
        g.push_back('=');
        g += stamper.stamp(p);
        g.push_back('\0');
    }

    rules.dirs.reserve(dirs.size() + 1);
    rules.dirs.emplace("", stamper.stamp(root_path / ".gitignore"));
    // The directories' files are stamped side by side at the same moment, and kept in the directories' order.
    std::vector<std::string> stamps(dirs.size());
    std::atomic<bool> settled{stamper.settled};
    pool::parallel_chunks(dirs.size(), STAMP_GRAIN, [&](size_t begin, size_t end) {
        FileStamper chunk = stamper;
        for (size_t k = begin; k < end; ++k)
            if (!dirs[k].empty()) stamps[k] = chunk.stamp(join_repo_path(root_path, dirs[k]) / ".gitignore");
        if (!chunk.settled) settled.store(false, std::memory_order_relaxed);
    });
    for (size_t k = 0; k < dirs.size(); ++k)
        if (!rules.dirs.contains(dirs[k])) rules.dirs.emplace(dirs[k], std::move(stamps[k]));
    rules.stable = settled.load();
    return rules;
}

bool repository_ignores_case(const GitRun& git, std::string_view root) {
    const std::optional<std::string> config = configuration_listing(git, root);
    if (!config) return false;
    const std::optional<std::optional<std::string_view>> value = last_configured(*config, "core.ignorecase");
    if (!value) return false;
    if (!*value) return true;  // a key without a value is true
    const std::string text = ascii_lower(**value);
    if (text == "true" || text == "yes" || text == "on") return true;
    // A number is true unless it is zero (git's own reading).
    const std::string_view digits = std::string_view(text).substr(text.starts_with('-') || text.starts_with('+') ? 1 : 0);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           digits.find_first_not_of('0') != std::string_view::npos;
}

IgnoreMatches kept_ignore_matches(const IgnoreRules& rules, std::span<const std::string> entries,
                                  std::vector<std::string>& unknown) {
    IgnoreMatches known;
    bool agreed = false;
    if (rules.stable) {
        kept_answers().visit(rules.root, rules.globals, [&](const Kept& kept) {
            if (!dirs_agree(kept, rules)) return;
            agreed = true;
            for (const std::string& e : entries) {
                auto m = kept.matches.find(e);
                if (m == kept.matches.end())
                    unknown.push_back(e);
                else
                    known.emplace(e, m->second);
            }
        });
    }
    if (!agreed) unknown.insert(unknown.end(), entries.begin(), entries.end());
    return known;
}

void keep_ignore_matches(const IgnoreRules& rules, IgnoreMatches answered) {
    if (!rules.stable) {
        kept_answers().erase(rules.root);
        return;
    }
    kept_answers().update(rules.root, rules.globals, [&](Kept& kept) {
        if (dirs_agree(kept, rules) && kept.matches.size() + answered.size() <= MAX_KEPT_ENTRIES) {
            for (const auto& [dir, stamp] : rules.dirs) kept.dirs.emplace(dir, stamp);
            // The smaller of the two is added to the larger (a first check of a large repository moves its
            // answers in whole); an entry answered now replaces a kept one either way.
            if (kept.matches.size() < answered.size()) {
                for (auto& [entry, rule] : kept.matches) answered.try_emplace(entry, std::move(rule));
                kept.matches = std::move(answered);
            } else {
                for (auto& [entry, rule] : answered) kept.matches.insert_or_assign(entry, std::move(rule));
            }
            return true;
        }
        if (answered.size() > MAX_KEPT_ENTRIES) return false;
        kept = Kept{rules.dirs, std::move(answered)};
        return true;
    });
}

void forget_ignore_matches() { kept_answers().clear(); }

}  // namespace quarvel::git
