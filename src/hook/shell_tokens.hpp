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

// Words (after quote removal) and the operator tokens "&&", "&", "||", "|", "|&", ";", ";;", "(" and ")";
// an unquoted line feed gives ";". Never fails: unbalanced quotes and open here-documents run to the end.
[[nodiscard]] std::vector<std::string> split_shell_tokens(std::string_view command);

}  // namespace quarvel::hook
