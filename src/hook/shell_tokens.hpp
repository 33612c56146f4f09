#pragma once
// Splitting an agent's shell command line into words and operators, as far as the hook needs to find the
// git, gh and search invocations in it. Not a shell: nothing is expanded; quotes, backslashes, comments,
// redirections and here-documents are handled so that the words come out as the shell would pass them.

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::hook {

// Stands where a command's standard output is redirected to a file; the redirection's own words are dropped.
inline constexpr std::string_view REDIRECT_MARKER{"\x01>file", 6};

// Marks the command parser reads beside the words (split_shell_tokens leaves them out): a quoted empty word
// ("" or ''), a command's standard input read from a here-document or here-string, and, right after the word
// that holds it, each command substitution ("$(…)" or backquotes) of that word: the marker followed by the
// substitution's command text as written.
inline constexpr std::string_view EMPTY_WORD_MARKER{"\x01\"\"", 3};
inline constexpr std::string_view HERE_INPUT_MARKER{"\x01<<", 3};
inline constexpr std::string_view SUBSTITUTION_MARKER{"\x01$(", 3};

// Whether a token is one of the markers above or REDIRECT_MARKER.
[[nodiscard]] inline bool is_token_marker(std::string_view token) { return token.starts_with('\x01'); }

// Words (after quote removal, "$'…'" read as the shell's ANSI-C quoting) and the operator tokens "&&", "&",
// "||", "|", "|&", ";", ";;", "(" and ")"; an unquoted line feed gives ";". A command substitution ("$(…)",
// backquotes) and an arithmetic expansion ("$((…))", "$[…]") stay inside their word as written, quoted or not,
// as the shell reads them; "#" starts a comment only at the start of a word. Never fails: unbalanced quotes
// and open here-documents run to the end.
[[nodiscard]] std::vector<std::string> split_shell_tokens(std::string_view command);
// The same with EMPTY_WORD_MARKER and HERE_INPUT_MARKER where they stand.
[[nodiscard]] std::vector<std::string> split_shell_tokens_marked(std::string_view command);

}  // namespace quarvel::hook
