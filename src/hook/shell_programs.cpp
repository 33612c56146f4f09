/*
 * Classifies shell command names through a constant table sorted by name, and reads the words
 * after a name to settle what the command does. program_of gives the kind for a name;
 * read_program_words starts from the kind its caller passes and keeps it or changes it according
 * to the options found; read_wrapper_words finds where the command run by a Wrapper entry begins.
 * Lookups by name go through entry_of, a binary search that depends on the table's order, which is
 * checked at compile time. Two more functions tell which environment variables matter to a
 * program. No state is kept between calls, and words that cannot be followed give a result that
 * says so instead of a guess.
 */
#include "hook/shell_programs.hpp"

#include <algorithm>
#include <array>

#include "hook/git_options.hpp"
#include "util/text.hpp"

namespace quarvel::hook {
namespace {

// How a listed program reads its words.
enum class Words : uint8_t {
    // An option after an operand still counts here: in "rm a -r" the "-r" is read as an option and
    // must be on one of rm's lists.
    Options,       // options anywhere among the operands, up to "--" (GNU getopt_long)
    // Needed where later words belong to something else: in "nice -n 5 ls -l" the "-l" is an
    // option of ls, and looking it up among nice's options would refuse the line.
    OptionsFirst,  // options before the first operand only (bash's builtins, the wrappers)
    // read_program_words returns before it looks at the words of these programs, so an entry with
    // this mode needs no option lists.
    Text,          // every word is text: no option it takes does more than shape its output (echo, true)
    // The name after "-v" matters because bash evaluates a subscript in it, which can run a
    // command; the other words of the expression are not checked.
    Expression,    // a test expression: "-v NAME" names a variable
};

// Which operands of a program are names of variables it sets.
enum class NameOperands : uint8_t { None, All, Second };

// One program. Its options are in four lists (hook/git_options' OptionLists): `text`, those that only shape
// what it prints or read a file; `writing`, those that write a file (the program is then a writer for the
// line, its words the files it may write); `naming`, those whose value is a variable's name; `running`,
// those that run a program (or, for a wrapper, that the reader does not follow). An option on `running`, or
// on none of the lists, takes the program off the list for the line. The lists are the installed programs'
// own (GNU coreutils 9.1, grep 3.8, diffutils 3.8, file 5.44, util-linux 2.38, ripgrep 13, ag 2.2, ack 3.6,
// bash 5.2's builtins), "--help" and "--version" included.
struct ProgramEntry {
    // The search key. Names are compared byte by byte, so "Rscript" comes before "[", and "{"
    // comes after the lower-case names.
    std::string_view name;
    // An entry that leaves this out gets the same kind that program_of gives an unlisted name.
    Program kind = Program::Other;
    Words words = Words::Options;
    // An option found here leaves the kind of the program as it was. For a wrapper these are the
    // options that can be stepped over to reach the command it runs.
    OptionLists text{};
    // One option from this list is enough to make read_program_words answer Writer, as with "file
    // -C", although file is listed as a Reader.
    OptionLists writing{};
    // The value must be a plain variable name. "printf -v x" reports x as set, while a value with
    // a subscript makes the line Unread.
    OptionLists naming{};
    // read_program_words does not hand this list to the option reader, so its options are refused
    // there like unlisted ones. The list mainly tells a maintainer that the omission from the
    // others is deliberate; read_wrapper_words does use it, to recognise "env -S".
    OptionLists running{};
    // All serves read and unset, Second serves getopts, whose first operand is the option string
    // and not a name.
    NameOperands names = NameOperands::None;
    // The variables (space separated) that give it options or name a program it runs.
    std::string_view variables = {};
};

// What runs under any program's name or inside it: the command search path and the dynamic loader's variables.
constexpr std::string_view LOADING = "PATH LD_PRELOAD LD_LIBRARY_PATH LD_AUDIT";

// Shared by md5sum, sha1sum, sha256sum and sha512sum, so a change here affects all four. "check"
// belongs among the harmless ones because it reads digests from a file and compares them, writing
// nothing.
constexpr std::string_view SUM_LONG = "binary check tag text zero ignore-missing quiet status strict warn help version";
// Shared by grep, egrep and fgrep. A name ending in "=" takes a value and one ending in "?" may
// take one. The mark matters: without it the value would be read as a word of its own, and an
// option with a value could hide or invent operands.
constexpr std::string_view GREP_LONG =
    "extended-regexp fixed-strings basic-regexp perl-regexp regexp= file= ignore-case no-ignore-case word-regexp "
    "line-regexp null-data no-messages invert-match version help max-count= byte-offset line-number "
    "line-buffered with-filename no-filename label= only-matching quiet silent binary-files= text directories= "
    "devices= recursive dereference-recursive include= exclude= exclude-from= exclude-dir= files-without-match "
    "files-with-matches count initial-tab null before-context= after-context= context= group-separator= "
    "no-group-separator color? colour? binary";
// The one-letter counterparts of GREP_LONG, to be kept in step with it. A letter followed by ":"
// takes a value, as in "-m 5" or "-m5". The "#" appears in the lists of programs that accept a
// bare number after the dash, such as "grep -3".
constexpr std::string_view GREP_SHORT = "EFGPe:f:iywxzsvVm:bnHhoqaId:D:rRLlcTZA:B:C:U#";

// Sorted by name.
constexpr auto PROGRAMS = std::to_array<ProgramEntry>({
    {.name = "!", .kind = Program::Compound},
    {.name = ".", .kind = Program::Unread},
    {.name = ":", .kind = Program::Reader, .words = Words::Text},
    {.name = "Rscript", .kind = Program::Interpreter},
    {.name = "[", .kind = Program::Reader, .words = Words::Expression},
    {.name = "[[", .kind = Program::Compound},
    {.name = "]]", .kind = Program::Compound},
    // ack's project and user "ackrc" files may name no pager nor output expression (ack refuses them there).
    {.name = "ack",
     .kind = Program::Search,
     .text = {"files-with-matches files-without-matches count ignore-case no-ignore-case smart-case nosmart-case "
              "no-smart-case invert-match word-regexp literal range-start= range-end= match= passthru max-count= "
              "with-filename no-filename column nocolumn after-context= before-context= context? print0 nopager "
              "heading noheading break nobreak group nogroup proximate= underline nounderline color nocolor colour "
              "nocolour color-filename= color-match= color-colno= color-lineno= help-colors help-rgb-colors flush "
              "sort-files show-types files-from= ignore-dir= noignore-dir= ignore-directory= noignore-directory= "
              "ignore-file= recurse no-recurse follow nofollow type= known-types help-types type-set= type-add= "
              "type-del= version env noenv ignore-ack-defaults create-ackrc dump filter nofilter help thpppt bar "
              "cathy",
              "fglLciSIvwQom:1HhA:B:C?sp?PxrRnt:T:k"},
     // --ackrc reads options from a file the line may have written, --man runs a manual viewer.
     .running = {"pager= output= ackrc= man", ""},
     .variables = "ACK_OPTIONS ACKRC ACK_PAGER ACK_PAGER_COLOR"},
    {.name = "ag",
     .kind = Program::Search,
     .text = {"ackmate affinity noaffinity all-types after? before? break nobreak count color nocolor "
              "color-line-number= color-match= color-path= column context? debug depth= filename nofilename "
              "follow nofollow fixed-strings group nogroup file-search-regex= heading noheading hidden ignore= "
              "ignore-dir= ignore-case files-with-matches files-without-matches list-file-types max-count= mmap "
              "nommap multiline nomultiline norecurse numbers nonumbers only-matching one-device path-to-ignore= "
              "parallel print-long-lines passthrough passthru literal recurse case-sensitive smart-case "
              "search-binary silent stats stats-only all-text unrestricted skip-vcs-ignores invert-match version "
              "vimgrep word-regexp workers= search-zip null print0 help",
              "aA?B?cC?DfFg:G:HilLm:nop:QrsStuUvVwW:z0"},
     .running = {"pager=", ""}},
    {.name = "alias", .kind = Program::Runner},
    {.name = "ash", .kind = Program::Shell},
    {.name = "awk", .kind = Program::Interpreter},
    {.name = "base64", .kind = Program::Reader, .text = {"decode ignore-garbage wrap= help version", "diw:"}},
    {.name = "basename", .kind = Program::Reader, .text = {"multiple suffix= zero help version", "as:z"}},
    {.name = "bash", .kind = Program::Shell},
    {.name = "bind", .kind = Program::Unread},
    {.name = "builtin", .kind = Program::Unread},
    {.name = "bun", .kind = Program::Interpreter},
    {.name = "case", .kind = Program::Compound},
    {.name = "cat",
     .kind = Program::Reader,
     .text = {"show-all number-nonblank show-ends number squeeze-blank show-tabs show-nonprinting help version",
              "AbeEnstTuv"}},
    {.name = "cd", .kind = Program::Directory},
    {.name = "chmod",
     .kind = Program::Writer,
     // A mode may be written as options ("chmod -w f").
     .text = {"changes silent quiet verbose no-preserve-root preserve-root reference= recursive help version",
              "cfvRrwxXst"}},
    {.name = "chown",
     .kind = Program::Writer,
     .text = {"changes silent quiet verbose dereference no-dereference from= no-preserve-root preserve-root "
              "reference= recursive help version",
              "cfvhRHLP"}},
    {.name = "chronic", .kind = Program::Runner},
    {.name = "cmp",
     .kind = Program::Reader,
     .text = {"print-bytes ignore-initial= verbose bytes= quiet silent help version", "bi:ln:sv"}},
    {.name = "column",
     .kind = Program::Reader,
     .text = {"table table-name= table-order= table-columns= table-columns-limit= table-noextreme= "
              "table-noheadings table-header-repeat table-hide= table-right= table-truncate= table-wrap= "
              "keep-empty-lines json tree= tree-id= tree-parent= output-width= output-separator= separator= "
              "fillrows help version",
              "tn:O:N:l:E:deH:R:T:W:LJr:i:p:c:o:s:xhV"}},
    {.name = "comm",
     .kind = Program::Reader,
     .text = {"check-order nocheck-order output-delimiter= total zero-terminated help version", "123z"}},
    {.name = "command", .kind = Program::Wrapper, .words = Words::OptionsFirst, .text = {"", "pvV"}},
    {.name = "compgen", .kind = Program::Unread},
    {.name = "complete", .kind = Program::Unread},
    {.name = "coproc", .kind = Program::Unread},
    {.name = "cp",
     .kind = Program::Writer,
     .text = {"archive attributes-only backup? copy-contents force interactive link dereference no-clobber "
              "no-dereference preserve? no-preserve= parents recursive reflink? remove-destination sparse= "
              "strip-trailing-slashes symbolic-link suffix= target-directory= no-target-directory update? verbose "
              "one-file-system context? help version",
              "abdfiHlLnPpRrsS:t:TuvxZ"}},
    {.name = "cut",
     .kind = Program::Reader,
     .text = {"bytes= characters= delimiter= fields= complement only-delimited output-delimiter= zero-terminated "
              "help version",
              "b:c:d:f:nsz"}},
    {.name = "dash", .kind = Program::Shell},
    // "-s"/"--set" sets the system clock: no file, but nothing a reader does either.
    {.name = "date",
     .kind = Program::Reader,
     .text = {"date= debug file= iso-8601? resolution rfc-email rfc-3339= reference= utc universal help version",
              "d:f:I?Rr:u"}},
    {.name = "declare", .kind = Program::Unread},
    {.name = "deno", .kind = Program::Interpreter},
    {.name = "df",
     .kind = Program::Reader,
     .text = {"all block-size= human-readable si inodes local no-sync output? portability sync total type= "
              "print-type exclude-type= help version",
              "aB:hHiklPt:Tx:v"}},
    {.name = "diff",
     .kind = Program::Reader,
     .text = {"normal brief report-identical-files context? unified? ed rcs side-by-side width= left-column "
              "suppress-common-lines show-c-function show-function-line= label= expand-tabs initial-tab tabsize= "
              "suppress-blank-empty recursive no-dereference new-file unidirectional-new-file "
              "ignore-file-name-case no-ignore-file-name-case exclude= exclude-from= starting-file= from-file= "
              "to-file= ignore-case ignore-tab-expansion ignore-trailing-space ignore-space-change "
              "ignore-all-space ignore-blank-lines ignore-matching-lines= text strip-trailing-cr ifdef= "
              "old-group-format= new-group-format= unchanged-group-format= changed-group-format= line-format= "
              "old-line-format= new-line-format= unchanged-line-format= minimal horizon-lines= speed-large-files "
              "color? palette= help version",
              "abBcC:dD:eEfF:hHiI:L:nNpPqrsS:tTuU:vwW:x:X:yZ#"},
     // "-l" pipes the output through pr.
     .running = {"paginate", "l"}},
    {.name = "dirname", .kind = Program::Reader, .text = {"zero help version", "z"}},
    {.name = "do", .kind = Program::Compound},
    {.name = "doas", .kind = Program::Runner},
    {.name = "done", .kind = Program::Compound},
    {.name = "du",
     .kind = Program::Reader,
     .text = {"null all apparent-size block-size= bytes total dereference-args max-depth= summarize files0-from= "
              "human-readable inodes dereference count-links no-dereference separate-dirs si threshold= time? "
              "time-style= exclude-from= exclude= one-file-system help version",
              "0aB:bcDd:HhkLlmPSst:X:x"}},
    {.name = "echo", .kind = Program::Reader, .words = Words::Text},
    {.name = "egrep", .kind = Program::Search, .text = {GREP_LONG, GREP_SHORT}},
    {.name = "elif", .kind = Program::Compound},
    {.name = "else", .kind = Program::Compound},
    {.name = "enable", .kind = Program::Unread},
    // "-" alone stands for -i; -C changes the directory, -S splits a text into the command, the others change
    // signals or only print.
    {.name = "env",
     .kind = Program::Wrapper,
     .words = Words::OptionsFirst,
     .text = {"ignore-environment unset=", "iu:"},
     .running = {"chdir= split-string= block-signal? default-signal? ignore-signal? list-signal-handling debug null "
                 "help version",
                 "C:S:v0"}},
    {.name = "esac", .kind = Program::Compound},
    {.name = "eval", .kind = Program::Unread},
    {.name = "exec", .kind = Program::Wrapper, .words = Words::OptionsFirst, .text = {"", "cla:"}},
    {.name = "exit", .kind = Program::Reader, .words = Words::Text},
    {.name = "expand", .kind = Program::Reader, .text = {"initial tabs= help version", "it:#"}},
    {.name = "expect", .kind = Program::Interpreter},
    {.name = "export", .kind = Program::Export},
    {.name = "false", .kind = Program::Reader, .words = Words::Text},
    {.name = "fc", .kind = Program::Unread},
    {.name = "fgrep", .kind = Program::Search, .text = {GREP_LONG, GREP_SHORT}},
    {.name = "fi", .kind = Program::Compound},
    // -C writes the compiled magic of each file -m names into "<its name>.mgc"; -z and -Z run decompressors.
    {.name = "file",
     .kind = Program::Reader,
     .text = {"help version magic-file= brief checking-printout exclude= exclude-quiet= files-from= separator= "
              "mime mime-type mime-encoding apple extension keep-going list dereference no-dereference no-buffer "
              "no-pad print0 preserve-date parameter= raw special-files no-sandbox debug",
              "bcde:f:F:hikLlm:nNpP:rsS0v"},
     .writing = {"compile", "C"},
     .running = {"uncompress uncompress-noreport", "zZ"}},
    {.name = "fish", .kind = Program::Shell},
    {.name = "fmt",
     .kind = Program::Reader,
     .text = {"crown-margin prefix= split-only tagged-paragraph uniform-spacing width= goal= help version",
              "cp:stuw:g:#"}},
    {.name = "fold", .kind = Program::Reader, .text = {"bytes spaces width= help version", "bsw:#"}},
    {.name = "for", .kind = Program::Compound},
    {.name = "function", .kind = Program::Compound},
    {.name = "gawk", .kind = Program::Interpreter},
    {.name = "getopts", .kind = Program::Setter, .words = Words::OptionsFirst, .names = NameOperands::Second},
    {.name = "grep", .kind = Program::Search, .text = {GREP_LONG, GREP_SHORT}},
    {.name = "hash", .kind = Program::Unread},
    {.name = "head",
     .kind = Program::Reader,
     .text = {"bytes= lines= quiet silent verbose zero-terminated help version", "c:n:qvz#"}},
    {.name = "hexdump",
     .kind = Program::Reader,
     .text = {"one-byte-octal one-byte-char canonical two-bytes-decimal two-bytes-octal two-bytes-hex color? "
              "format= format-file= length= skip= no-squeezing help version",
              "bcCde:f:L?n:os:vxhV"}},
    {.name = "id", .kind = Program::Reader, .text = {"context group groups name real user zero help version", "aZgGnruz"}},
    {.name = "if", .kind = Program::Compound},
    // -s runs a strip program (--strip-program names it).
    {.name = "install",
     .kind = Program::Writer,
     .text = {"backup? compare directory group= mode= owner= preserve-timestamps suffix= target-directory= "
              "no-target-directory verbose preserve-context context? help version",
              "bcCdDg:m:o:pS:t:TvZ"},
     .running = {"strip strip-program=", "s"}},
    {.name = "ionice", .kind = Program::Runner},
    {.name = "julia", .kind = Program::Interpreter},
    {.name = "ksh", .kind = Program::Shell},
    {.name = "let", .kind = Program::Unread},
    {.name = "ln",
     .kind = Program::Writer,
     .text = {"backup? directory force interactive logical no-dereference physical relative symbolic suffix= "
              "target-directory= no-target-directory verbose help version",
              "bdFfiLnPrsS:t:Tv"}},
    {.name = "local", .kind = Program::Unread},
    {.name = "ls",
     .kind = Program::Reader,
     .text = {"all almost-all author escape block-size= ignore-backups color? directory dired classify? file-type "
              "format= full-time group-directories-first no-group human-readable si dereference-command-line "
              "dereference-command-line-symlink-to-dir hide= hyperlink? indicator-style= inode ignore= kibibytes "
              "dereference numeric-uid-gid literal hide-control-chars show-control-chars quote-name "
              "quoting-style= reverse recursive size sort= time= time-style= tabsize= width= context zero help "
              "version",
              "aAbBcCdDfFgGhHiI:klLmnNopqQrRsStT:uUvw:xXZ1"}},
    {.name = "lua", .kind = Program::Interpreter},
    {.name = "luajit", .kind = Program::Interpreter},
    // Many of man's options run a program (a pager, a browser, preprocessors, a configuration naming them);
    // it is read with none.
    {.name = "man",
     .kind = Program::Reader,
     .running = {"pager= html? gxditview? preprocessor= config-file= troff troff-device? ditroff local-file", "PHpCtTXl"},
     // MANROFFOPT may turn on groff's unsafe mode, in which a page runs commands.
     .variables = "MANOPT MANPAGER PAGER BROWSER MANROFFOPT MANROFFSEQ MANPATH"},
    {.name = "mapfile", .kind = Program::Unread},
    {.name = "mawk", .kind = Program::Interpreter},
    {.name = "md5sum", .kind = Program::Reader, .text = {SUM_LONG, "bctzw"}},
    {.name = "mkdir", .kind = Program::Writer, .text = {"mode= parents verbose context? help version", "m:pvZ"}},
    {.name = "mksh", .kind = Program::Shell},
    {.name = "mv",
     .kind = Program::Writer,
     .text = {"backup? force interactive no-clobber strip-trailing-slashes suffix= target-directory= "
              "no-target-directory update? verbose context help version",
              "bfinS:t:TuvZ"}},
    {.name = "nawk", .kind = Program::Interpreter},
    {.name = "nice", .kind = Program::Wrapper, .words = Words::OptionsFirst, .text = {"adjustment=", "n:#"}},
    {.name = "nl",
     .kind = Program::Reader,
     .text = {"body-numbering= section-delimiter= footer-numbering= header-numbering= line-increment= "
              "join-blank-lines= number-format= no-renumber number-separator= starting-line-number= number-width= "
              "help version",
              "b:d:f:h:i:l:n:ps:v:w:"}},
    {.name = "node", .kind = Program::Interpreter},
    {.name = "nodejs", .kind = Program::Interpreter},
    // Writes "nohup.out" when its output is a terminal.
    {.name = "nohup", .kind = Program::Wrapper, .words = Words::OptionsFirst},
    {.name = "od",
     .kind = Program::Reader,
     .text = {"address-radix= endian= skip-bytes= read-bytes= strings? format= output-duplicates width? traditional "
              "help version",
              "A:j:N:S:t:vw?abcdfilosx"}},
    {.name = "osascript", .kind = Program::Interpreter},
    {.name = "parallel", .kind = Program::Runner},
    {.name = "paste", .kind = Program::Reader, .text = {"delimiters= serial zero-terminated help version", "d:sz"}},
    {.name = "perl", .kind = Program::Interpreter},
    {.name = "php", .kind = Program::Interpreter},
    {.name = "popd", .kind = Program::Directory},
    {.name = "powershell", .kind = Program::Interpreter},
    {.name = "printenv", .kind = Program::Reader, .text = {"null help version", "0"}},
    {.name = "printf", .kind = Program::Setter, .words = Words::OptionsFirst, .naming = {"", "v:"}},
    {.name = "pushd", .kind = Program::Directory},
    {.name = "pwd", .kind = Program::Reader, .words = Words::OptionsFirst, .text = {"", "LP"}},
    {.name = "pwsh", .kind = Program::Interpreter},
    {.name = "read",
     .kind = Program::Setter,
     .words = Words::OptionsFirst,
     .text = {"", "ersd:i:n:N:p:t:u:"},
     .naming = {"", "a:"},
     .names = NameOperands::All},
    {.name = "readarray", .kind = Program::Unread},
    {.name = "readlink",
     .kind = Program::Reader,
     .text = {"canonicalize canonicalize-existing canonicalize-missing no-newline quiet silent verbose zero help "
              "version",
              "efmnqsvz"}},
    {.name = "readonly", .kind = Program::Unread},
    {.name = "realpath",
     .kind = Program::Reader,
     .text = {"canonicalize-existing canonicalize-missing logical physical quiet relative-to= relative-base= strip "
              "no-symlinks zero help version",
              "emLPqsz"}},
    {.name = "return", .kind = Program::Reader, .words = Words::Text},
    {.name = "rev", .kind = Program::Reader, .text = {"help version", "hV"}},
    // -z runs decompression programs, --pre the program it names.
    {.name = "rg",
     .kind = Program::Search,
     .text = {"after-context= auto-hybrid-regex before-context= binary block-buffered byte-offset case-sensitive "
              "color= colors= column context= context-separator= count count-matches crlf debug "
              "dfa-size-limit= encoding= engine= field-context-separator= field-match-separator= file= files "
              "files-with-matches files-without-match fixed-strings follow glob= glob-case-insensitive help "
              "heading hidden iglob= ignore-case ignore-file= ignore-file-case-insensitive include-zero "
              "invert-match json line-buffered line-number line-regexp max-columns= max-columns-preview "
              "max-count= max-depth= max-filesize= mmap multiline multiline-dotall no-config no-filename "
              "no-heading no-ignore no-ignore-dot no-ignore-exclude no-ignore-files no-ignore-global "
              "no-ignore-messages no-ignore-parent no-ignore-vcs no-line-number no-messages no-mmap "
              "no-pcre2-unicode no-require-git no-unicode null null-data one-file-system only-matching passthru "
              "path-separator= pcre2 pcre2-version pre-glob= pretty quiet regex-size-limit= regexp= replace= "
              "smart-case sort= sortr= stats text threads= trim type= type-add= type-clear= type-list type-not= "
              "unrestricted version vimgrep with-filename word-regexp",
              "A:B:bsC:cE:f:lFLg:hivnxM:m:UIN0oPpqe:r:SaHj:t:T:uVw"},
     .running = {"pre= search-zip", "z"},
     .variables = "RIPGREP_CONFIG_PATH"},
    {.name = "rm",
     .kind = Program::Writer,
     .text = {"force interactive? one-file-system no-preserve-root preserve-root? recursive dir verbose help version",
              "fiIrRdv"}},
    {.name = "rmdir", .kind = Program::Writer, .text = {"ignore-fail-on-non-empty parents verbose help version", "pv"}},
    {.name = "ruby", .kind = Program::Interpreter},
    {.name = "select", .kind = Program::Compound},
    {.name = "seq", .kind = Program::Reader, .text = {"format= separator= equal-width help version", "f:s:w#"}},
    // Read as a reader only with the options that change nothing the reader reads (see read_program_words).
    {.name = "set", .kind = Program::Unread},
    {.name = "setsid", .kind = Program::Runner},
    {.name = "sh", .kind = Program::Shell},
    {.name = "sha1sum", .kind = Program::Reader, .text = {SUM_LONG, "bctzw"}},
    {.name = "sha256sum", .kind = Program::Reader, .text = {SUM_LONG, "bctzw"}},
    {.name = "sha512sum", .kind = Program::Reader, .text = {SUM_LONG, "bctzw"}},
    {.name = "shift", .kind = Program::Reader, .words = Words::Text},
    {.name = "shopt", .kind = Program::Unread},
    {.name = "sleep", .kind = Program::Reader, .text = {"help version", ""}},
    {.name = "source", .kind = Program::Unread},
    {.name = "stat",
     .kind = Program::Reader,
     .text = {"dereference file-system cached= format= printf= terse help version", "Lfc:t"}},
    {.name = "stdbuf", .kind = Program::Wrapper, .words = Words::OptionsFirst, .text = {"input= output= error=", "i:o:e:"}},
    {.name = "su", .kind = Program::Shell},
    {.name = "sudo", .kind = Program::Runner},
    {.name = "tac", .kind = Program::Reader, .text = {"before regex separator= help version", "brs:"}},
    {.name = "tail",
     .kind = Program::Reader,
     .text = {"bytes= follow? lines= max-unchanged-stats= pid= quiet silent retry sleep-interval= verbose "
              "zero-terminated help version",
              "c:fFn:qs:vz#"}},
    {.name = "tclsh", .kind = Program::Interpreter},
    {.name = "tee", .kind = Program::Writer, .text = {"append ignore-interrupts output-error? help version", "aip"}},
    {.name = "test", .kind = Program::Reader, .words = Words::Expression},
    {.name = "then", .kind = Program::Compound},
    {.name = "time", .kind = Program::Wrapper, .words = Words::OptionsFirst, .text = {"", "p"}},
    {.name = "timeout",
     .kind = Program::Wrapper,
     .words = Words::OptionsFirst,
     .text = {"preserve-status foreground kill-after= signal= verbose", "k:s:v"}},
    {.name = "touch",
     .kind = Program::Writer,
     .text = {"no-create date= no-dereference reference= time= help version", "acd:fhmr:t:"}},
    {.name = "tr",
     .kind = Program::Reader,
     .text = {"complement delete squeeze-repeats truncate-set1 help version", "cCdst"}},
    {.name = "trap", .kind = Program::Runner},
    {.name = "true", .kind = Program::Reader, .words = Words::Text},
    {.name = "truncate",
     .kind = Program::Writer,
     .text = {"no-create io-blocks reference= size= help version", "cor:s:"}},
    {.name = "type", .kind = Program::Reader, .words = Words::OptionsFirst, .text = {"", "afptP"}},
    {.name = "typeset", .kind = Program::Unread},
    {.name = "uname",
     .kind = Program::Reader,
     .text = {"all kernel-name nodename kernel-release kernel-version machine processor hardware-platform "
              "operating-system help version",
              "asnrvmpio"}},
    {.name = "unbuffer", .kind = Program::Runner},
    {.name = "unexpand", .kind = Program::Reader, .text = {"all first-only tabs= help version", "at:#"}},
    {.name = "uniq",
     .kind = Program::Writer,
     .text = {"count repeated all-repeated? skip-fields= group? ignore-case skip-chars= unique zero-terminated "
              "check-chars= help version",
              "cdDf:is:uzw:#"}},
    // Its operands are names whose subscripts bash evaluates ("unset 'a[…]'").
    {.name = "unset", .kind = Program::Setter, .words = Words::OptionsFirst, .text = {"", "fvn"}, .names = NameOperands::All},
    {.name = "until", .kind = Program::Compound},
    // -p names the variable that gets the job's id (its subscript evaluated).
    {.name = "wait", .kind = Program::Setter, .words = Words::OptionsFirst, .text = {"", "fn"}, .naming = {"", "p:"}},
    {.name = "watch", .kind = Program::Runner},
    {.name = "wc",
     .kind = Program::Reader,
     .text = {"bytes chars lines files0-from= max-line-length words help version", "cmlLw"}},
    {.name = "which", .kind = Program::Reader, .words = Words::OptionsFirst, .text = {"", "as"}},
    {.name = "while", .kind = Program::Compound},
    {.name = "whoami", .kind = Program::Reader, .text = {"help version", ""}},
    {.name = "xargs", .kind = Program::Runner},
    // xxd reads its options by their first letters ("-c8", "-cols 8", "-ps"); none runs a program.
    {.name = "xxd", .kind = Program::Writer, .text = {"", "abCc:Eeg:hil:n:o:prs:uvd"}},
    {.name = "zsh", .kind = Program::Shell},
    {.name = "{", .kind = Program::Group},
    {.name = "}", .kind = Program::Group},
});

// Compares neighbours with a strict "less than", so the same name listed twice fails as well as a
// name out of place. With two equal names the search would reach the first and the second entry
// would be dead.
constexpr bool programs_sorted() {
    // Starts at 1 because each step looks back at k - 1, which would wrap round for an unsigned 0.
    for (size_t k = 1; k < PROGRAMS.size(); ++k) {
        if (!(PROGRAMS[k - 1].name < PROGRAMS[k].name)) return false;
    }
    return true;
}
// Stops the build when an entry is put in the wrong place. Otherwise entry_of could miss a listed
// program at run time, and program_of would take it for an unknown one without any error.
static_assert(programs_sorted());

// Returns a pointer into PROGRAMS, which lives as long as the program does, or nullptr for an
// unlisted name. The match is exact and case-sensitive: "/bin/ls" is not found, so a caller must
// reduce a path to its last part first.
const ProgramEntry* entry_of(std::string_view name) {
    // Finds the first entry whose name is not less than the one asked for; that is the entry
    // itself or the place where it would stand.
    const auto it = std::lower_bound(PROGRAMS.begin(), PROGRAMS.end(), name,
                                     [](const ProgramEntry& e, std::string_view n) { return e.name < n; });
    // Both tests are needed, in this order. Searching "lt" stops at "lua", a real entry with
    // another name, and a name greater than "}" gives end(), which must not be dereferenced.
    return it != PROGRAMS.end() && it->name == name ? &*it : nullptr;
}

// The options of `set` that change nothing the reader reads (exit on failure, pipefail…); tracing is not
// among them: it expands PS4, which may run a command.
bool is_plain_set_option(std::string_view word) {
    // These are values of "-o", which arrive as words of their own: "set -euo pipefail" is checked
    // as "-euo" and then "pipefail". A value not named here, such as xtrace, is refused.
    if (word == "pipefail" || word == "errexit" || word == "nounset") return true;
    // The length test comes first so that word[0] exists. It also refuses a lone "-" or "+", for
    // which the check of the remaining letters would succeed with nothing to look at.
    if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) return false;
    // Each letter of a cluster must pass, so "-eu" is accepted and "-ex" is not, because of the x.
    // "--" fails too, since its second dash is not among the letters; what follows it would
    // replace the positional parameters.
    return std::all_of(word.begin() + 1, word.end(), [](char c) { return std::string_view("euEo").find(c) != std::string_view::npos; });
}

// A number of seconds, as timeout reads it ("10", "1.5", "2m").
bool is_duration(std::string_view w) {
    // Counts the leading digits and dots; k ends at the first other character or at the end of the
    // word.
    size_t k = 0;
    while (k < w.size() && ((w[k] >= '0' && w[k] <= '9') || w[k] == '.')) ++k;
    // Without a leading number the word is not a duration, so "m" or an empty word is refused.
    if (k == 0) return false;
    // At most one unit letter may follow, and it must be the last character. "1.5" ends at k = 3,
    // its size; "2m" stops at k = 1 with one character left, which is a unit; "10ms" stops at k =
    // 2 with two left and is refused.
    return k == w.size() || (k + 1 == w.size() && std::string_view("smhd").find(w[k]) != std::string_view::npos);
}

}  // namespace

// Tells whether setting the variable can change what this program does or runs. "rg" with
// RIPGREP_CONFIG_PATH gives true, "grep" with the same variable gives false.
bool program_reads_variable(std::string_view program, std::string_view variable) {
    // Tested before the lookup so that the answer is also true for a program that is not in the
    // table: the search path and the loader variables act on it all the same.
    if (in_word_list(LOADING, variable)) return true;
    const ProgramEntry* e = entry_of(program);
    // An unlisted program has no known variables beyond the common ones, so the null test answers
    // false for it.
    return e != nullptr && !e->variables.empty() && in_word_list(e->variables, variable);
}

// The same question without a program: true if program_reads_variable would be true for at least
// one entry. Useful when a variable is set before it is known which command will see it.
bool is_program_variable(std::string_view variable) {
    if (in_word_list(LOADING, variable)) return true;
    // Scans the whole table because it is ordered by program name, which gives no help in finding
    // a variable.
    return std::any_of(PROGRAMS.begin(), PROGRAMS.end(),
                       [&](const ProgramEntry& e) { return !e.variables.empty() && in_word_list(e.variables, variable); });
}

// Accepts a bare name only, which is what keeps subscripted names out of the results: bash
// evaluates a subscript as it assigns, so such a word is more than a name.
bool is_variable_name(std::string_view word) {
    // The empty test guards word[0] and is needed for the result too, as all_of is true for an
    // empty range. A leading digit is refused here because a shell name cannot start with one:
    // "2x" is not a name, "x2" is.
    if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return is_ascii_word_byte(c); });
}

// Gives the kind from the name alone. The words can still change it, so for a listed program this
// is a starting point for read_program_words and not the final answer.
Program program_of(std::string_view name) {
    if (const ProgramEntry* e = entry_of(name)) return e->kind;
    // Matches by prefix so that names with a version, such as "python3" or "python3.11", need no
    // entries of their own. The table is asked first, so an exact entry would win over this rule.
    if (name.starts_with("python") || name.starts_with("pypy")) return Program::Interpreter;
    return Program::Other;
}

// Settles the kind of one command from its words and collects the variables it sets. Other means
// that an option is not accepted, Unread that a word which should be a variable name is not a
// plain one; both come back with no names, even if some had been collected already.
ProgramWords read_program_words(std::string_view name, Program kind, std::span<const std::string> words) {
    ProgramWords out{kind, {}};
    const ProgramEntry* e = entry_of(name);
    // An unlisted name keeps the kind passed in. That is how "python3", known to program_of by its
    // prefix, stays an Interpreter.
    if (e == nullptr) return out;
    // Has to come before the general path: the entry of set has no option lists, so even "set -e"
    // would be refused there.
    if (name == "set") {
        // One word outside the plain options makes the whole command Unread. A bare "set" has no
        // words, so all_of is true and it counts as a Reader.
        out.kind = std::all_of(words.begin(), words.end(), [](const std::string& w) { return is_plain_set_option(w); })
                       ? Program::Reader
                       : Program::Unread;
        return out;
    }
    if (e->words == Words::Text) return out;
    if (e->words == Words::Expression) {
        // Looks for "-v" at any position, since the expression is not parsed. "test -v HOME" keeps
        // its kind. "test a = -v" becomes Unread although "-v" is plain text there, which errs on
        // the cautious side.
        for (size_t k = 0; k < words.size(); ++k) {
            if (words[k] != "-v") continue;
            // The bound is tested before words[k + 1] is read, so a "-v" at the very end gives
            // Unread instead of reading past the words.
            if (k + 1 >= words.size() || !is_variable_name(words[k + 1])) out.kind = Program::Unread;
        }
        return out;
    }
    // The position in this array is what o.list reports below: 0 for text, 1 for writing, 2 for
    // naming. Changing the order means changing the tests on o.list too.
    const std::array<OptionLists, 3> lists{e->text, e->writing, e->naming};
    const ListedOptions r = read_option_lists(lists, words, {.options_first = e->words == Words::OptionsFirst});
    // Reached for options on no list and for those on the running list, which was left out above:
    // "date -s 12:00" and "diff -l a b" both end here as Other, whatever their remaining words
    // are.
    if (!r.allowed) return ProgramWords{Program::Other, {}};
    // Only noted during the loop and applied at the end, so that a bad name found later still
    // gives Unread and not Writer.
    bool writes = false;
    // Records one variable as set, or returns false if there is no value or it is not a plain
    // name. Its parameter hides the outer name inside the lambda; further down, name is the
    // program again.
    auto named = [&](std::optional<std::string_view> name) {
        if (!name || !is_variable_name(*name)) return false;
        out.sets.push_back(*name);
        return true;
    };
    for (const ListedOption& o : r.options) {
        if (o.list == 1) writes = true;
        // "printf -v out '%s' hi" records out. If the value is "a[i]" the command is given up as
        // Unread, because evaluating the subscript may do more than set a variable.
        if (o.list == 2 && !named(o.value)) return ProgramWords{Program::Unread, {}};
    }
    // Runs after the options, so an array given to "read -a" is already in out.sets. "read -r a b"
    // yields a and b, "read -a arr" yields arr, and "read -r" leaves the list empty, the case in
    // which REPLY is added.
    if (e->names == NameOperands::All) {
        for (const std::string_view operand : r.operands) {
            if (!named(operand)) return ProgramWords{Program::Unread, {}};
        }
        // read without a name (nor -a) sets REPLY.
        if (name == "read" && out.sets.empty()) out.sets.emplace_back("REPLY");
    } else if (e->names == NameOperands::Second) {
        // In "getopts ab: opt" operand 0 is "ab:" and operand 1, opt, is the variable. With fewer
        // than two operands there is no name to check and the command is not refused for it.
        if (r.operands.size() > 1 && !named(r.operands[1])) return ProgramWords{Program::Unread, {}};
        // getopts changes these two as a side effect without their being named on the line, so
        // they are added even when no name was given.
        out.sets.insert(out.sets.end(), {"OPTARG", "OPTIND"});
    }
    // Raises a Reader to Writer; for a command that is a Writer already it changes nothing.
    if (writes) out.kind = Program::Writer;
    return out;
}

// Finds the command inside a wrapper's words. Results are positions in words, so the caller can go
// on from out.command with the same list. Where modelled has not been set, the wrapper was not
// followed and the position must not be relied on.
WrapperWords read_wrapper_words(std::string_view name, std::span<const std::string> words) {
    WrapperWords out;
    const ProgramEntry* e = entry_of(name);
    // Kinds such as Runner and Shell also start other commands, but they are turned away here;
    // only Wrapper entries have option lists that lead to the command's position.
    if (e == nullptr || e->kind != Program::Wrapper) return out;
    // Unlike in read_program_words, running is passed and stands at position 1, so that its
    // options can be told apart from unknown ones.
    const std::array<OptionLists, 2> lists{e->text, e->running};
    // Stops at the first operand whatever the entry says: in "timeout 5 grep -v x" the "-v"
    // belongs to grep.
    const ListedOptions r = read_option_lists(lists, words, {.options_first = true});
    if (!r.allowed) return out;
    for (const ListedOption& o : r.options) {
        if (o.list == 1) {
            // "env -S" carries a whole command in one text, which is reported by this flag and not
            // split here. The other running options, such as "env -C dir", leave the flag false,
            // and both cases return before modelled is set.
            out.runs_text = name == "env" && (o.name == "S" || o.name == "split-string");
            return out;
        }
        // With these two options command describes a name and runs nothing. "-p" does not end the
        // loop, so "command -p ls" goes on to give ls as the command, while "command -pv ls" still
        // ends here.
        if (name == "command" && (o.name == "v" || o.name == "V")) {
            out.modelled = true;
            out.only_says = true;
            // The position past the last word means that no command is run: for "command -v git"
            // it is 2, the number of words.
            out.command = words.size();
            return out;
        }
    }
    // The first word after the wrapper's own options. For exec, nice, stdbuf, time and "command
    // -p" this is already the command; the branches below step over what env and timeout take
    // before theirs.
    size_t at = r.options_end;
    if (name == "env") {
        // A lone "-" is an operand to the option reader, so it is skipped by hand, as it stands
        // for "-i". After "--" it is left in place and counts as the command's name.
        if (at < words.size() && words[at] == "-" && (at == 0 || words[at - 1] != "--")) ++at;
        // env takes every word with "=" before the command for an assignment.
        while (at < words.size() && words[at].find('=') != std::string::npos) out.assignments.push_back(at++);
    } else if (name == "timeout") {
        // The duration is mandatory, so its absence, or a form that is_duration does not know,
        // leaves the line unmodelled. In "timeout -k 5 10 make" the options end at 2, words[2] is
        // "10", and the command is found at 3.
        if (at >= words.size() || !is_duration(words[at])) return out;
        ++at;
    } else if (name == "nohup") {
        // Set for each accepted use of nohup, since nothing here can tell whether the output will
        // be a terminal.
        out.writes = "nohup.out";
    }
    // Set only once the options and the words before the command have been understood; the
    // refusals above return without it.
    out.modelled = true;
    // Equal to words.size() when no command follows, as in "env A=1", so a caller must compare
    // before indexing. For "env A=1 B=2 ls" the assignments are 0 and 1 and the command is 2.
    out.command = std::min(at, words.size());
    return out;
}

}  // namespace quarvel::hook
