#pragma once
// The programs the shell reader knows, as data in one place: what each one does with the words it is given.
// A program that runs none of its words (echo, cat, grep, cp…) is listed with every option it takes, each
// marked for what it does: it only shapes the output or reads a file (text), it writes a file, it takes the
// name of a variable (whose subscript bash expands, running what it holds), or it runs a program. An option
// that runs a program, or one its entry does not list, takes the program off the list for that line: it is
// then a program that may run what it is given. The wrappers the reader follows (env, time, nice, timeout,
// command, exec, nohup, stdbuf) are listed the same way, with the options after which their command starts.
// The options are read with the reader of option lists that git's commands share (hook/git_options).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::hook {

enum class Program : uint8_t {
    Other,          // runs what its words tell it: a word naming git handed to it is not read
    Reader,         // runs none of its words and writes no file they name: its words are text
    Writer,         // runs none of its words but writes the files they name
    Setter,         // a reader that also sets variables to values the line does not show (read, printf -v…)
    Search,         // a search tool: its words are text, and it gets a record for the search hint
    Directory,      // cd, pushd, popd
    Export,         // export: its words are assignments the commands after it receive
    Wrapper,        // runs the command its later words give, after options the reader models
    Runner,         // runs a command or text its words give, after options the reader does not model
    Shell,          // a shell: its "-c" text, a script file, or its standard input
    Interpreter,    // another language's interpreter: its program text, a file, or its standard input
    Unread,         // outside the modelled syntax whatever its words (eval, source, declare, let, shopt…)
    Group,          // "{" and "}": a command starts after them
    Compound,       // a word of a compound command outside the modelled syntax (if, for, case, "[["…)
};

// The kind of the program a command's file name names ("python3.12" and "pypy3" are interpreters); Other for
// a name the list does not hold.
[[nodiscard]] Program program_of(std::string_view name);

// What a listed program (Reader, Setter, Writer, Search, or the Unread "set") does with the words of one
// command (its words after the program, without the reader's marks).
struct ProgramWords {
    // Its entry's kind, or: Writer when an option writes a file; Other when an option runs a program or is
    // not on its entry; Unread when a variable it names holds more than a name (a subscript, an expansion).
    Program kind = Program::Other;
    // The variables it sets (read, printf -v, wait -p, getopts, unset), by name: their values are only known
    // to a run.
    std::vector<std::string_view> sets;
};
[[nodiscard]] ProgramWords read_program_words(std::string_view name, Program kind, std::span<const std::string> words);

// How a wrapper takes its words (the words after the wrapper, without the reader's marks).
struct WrapperWords {
    // Its options are on its entry: the command it runs starts at `command` (an index into the words; their
    // size when it runs none). Otherwise it is a program that may run what it is given.
    bool modelled = false;
    bool runs_text = false;  // not modelled, and it splits a text of its words into a command (env -S)
    bool only_says = false;  // command -v, -V: it runs nothing, only says what a name would run
    // env: the assignments before the command (indices into the words), given to the command.
    std::vector<size_t> assignments;
    // A file it writes whatever its words (nohup's "nohup.out").
    std::optional<std::string_view> writes;
    size_t command = 0;
};
[[nodiscard]] WrapperWords read_wrapper_words(std::string_view name, std::span<const std::string> words);

// Whether the listed program, given the variable (assigned on the line, exported or not), may run another
// program or take options the line does not show: PATH and the dynamic loader's variables, which decide what
// runs under its name, and those its manual names (man's MANOPT, MANPAGER and MANROFFOPT, ripgrep's
// RIPGREP_CONFIG_PATH, ack's ACK_OPTIONS…).
[[nodiscard]] bool program_reads_variable(std::string_view program, std::string_view variable);
// Whether some listed program reads the variable so.
[[nodiscard]] bool is_program_variable(std::string_view variable);

// Whether a word is a shell variable's name alone: letters, digits and "_", not starting with a digit.
[[nodiscard]] bool is_variable_name(std::string_view word);

}  // namespace quarvel::hook
