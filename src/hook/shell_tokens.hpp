#pragma once
// Reading an agent's shell command line into words and operators as bash reads them: the one reader of a
// command line. Not a shell: nothing is expanded; quotes, backslashes, "$'…'", comments, redirections and
// here-documents are read so that the words come out as bash would pass them, and every construct the
// reader does not model exactly is marked where it stands, so that a caller never takes a line it read
// in part for a line it read whole.
//
// The syntax the reader models exactly: plain words and their quotes ('…', "…", $'…', backslashes);
// "$NAME" and "${NAME}"; "$(…)" and backquotes (whose commands are read the same way); the operators ";",
// "&&", "||", "|", "|&", "&", "(", ")"; redirections to a plain word or a descriptor; here-documents whose
// delimiter is a plain word (quoted or not) and whose unquoted body holds no "$" or backquote; line feeds;
// comments. Everything else it reads as far as bash would, and marks: a control character other than tab
// and line feed, a blank other than space and tab, NUL (dropped, as bash drops it from its input),
// arithmetic ("$((…))", "$[…]", "((…))"), "${…}" with an operator, process substitution ("<(…)", ">(…)"),
// here-strings, a redirection to a word that expands, a here-document of another kind.

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::hook {

// Stands where a command's standard output is redirected to a file; the redirection's own words are dropped.
inline constexpr std::string_view REDIRECT_MARKER{"\x01>file", 6};

// Marks read_shell_words leaves among the words (split_shell_tokens leaves them out):
// a quoted empty word ("" or '');
inline constexpr std::string_view EMPTY_WORD_MARKER{"\x01\"\"", 3};
// a command's standard input given by a here-document or here-string, followed by its text;
inline constexpr std::string_view HERE_INPUT_MARKER{"\x01<<", 3};
// right after the word (or here-document) that holds it, each command substitution ("$(…)", backquotes,
// "<(…)", ">(…)"), followed by the substitution's command text as written;
inline constexpr std::string_view SUBSTITUTION_MARKER{"\x01$(", 3};
// a redirection that writes a file, followed by the file's name;
inline constexpr std::string_view WRITE_MARKER{"\x01>w", 3};
// a construct outside the modelled syntax, followed by its text: one that runs nothing beyond the
// substitutions marked beside it,
inline constexpr std::string_view UNREAD_MARKER{"\x01?", 2};
// and one that may run a variable's text as code (arithmetic on names, "${x@P}" and the like).
inline constexpr std::string_view UNREAD_CODE_MARKER{"\x01!", 2};

// Whether a token is one of the markers above or REDIRECT_MARKER.
[[nodiscard]] inline bool is_token_marker(std::string_view token) { return token.starts_with('\x01'); }

// The words (after quote removal, "$'…'" read as the shell's ANSI-C quoting) and the operator tokens "&&",
// "&", "||", "|", "|&", ";", ";;", "(" and ")"; an unquoted line feed gives ";". A command substitution and
// an arithmetic or parameter expansion stay inside their word as written, as bash reads them. Never fails:
// unbalanced quotes and open here-documents run to the end. Only REDIRECT_MARKER among the marks.
[[nodiscard]] std::vector<std::string> split_shell_tokens(std::string_view command);

struct ShellWords {
    std::vector<std::string> tokens;  // the words, operators and marks
    bool names_git = false;           // some word or text of the line names git (text_names_git)
};

// The same with every mark where it stands, and whether the line names git.
[[nodiscard]] ShellWords read_shell_words(std::string_view command);

// Whether the text names git: the letters "git" stand as a word or begin one ("git", "git-NAME"), where a
// word is a run of alphanumeric characters, "-", "_" and "."; a path component is no program, so "git/" in
// "/srv/git/" names nothing, and neither do ".git/config" or "test_git.py".
[[nodiscard]] bool names_git(std::string_view text);
// The same after quote removal, backslash removal and "$'…'" decoding of the text as a shell would read it,
// again and again (text handed to a shell may hold another level of quotes: "g''it", "g\it").
[[nodiscard]] bool text_names_git(std::string_view text);

}  // namespace quarvel::hook
