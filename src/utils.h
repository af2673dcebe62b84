// Small helpers below the session, shared across the engine: string, line and regular-expression
// helpers, and the command runners that run a command for its exit status or its output.
#pragma once

#include <regex.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The exit statuses a run ends with; the configuration offers them to sequences as the properties
// LUMO_EXIT_CODE_SUCCESS, _RUN_GUI_FAILED, _ERROR, _WARNING and _CANCEL.
constexpr int lumo_exit_success = 0;
constexpr int lumo_exit_run_gui_failed = 1;  // also the status when the property store cannot start
constexpr int lumo_exit_error = 2;
constexpr int lumo_exit_warning = 3;
constexpr int lumo_exit_cancel = 4;  // also the status when the user confirms an interrupt

// The package store's component that holds the engine's own files (help texts, plug-ins, tables).
constexpr const char* lumo_internal_component = "_internal_";

// Folder modes: private to the user (temporary folders), readable by all (installed folders), and
// writable by the group too (folders made on the way to a file).
constexpr mode_t folder_mode_private = 0700;
constexpr mode_t folder_mode_public = 0755;
constexpr mode_t folder_mode_group = 0775;

// Every byte outside A-Z and a-z becomes '_' (digits included).
std::string strtoletters(const std::string& text);
// Prefixes width - length spaces when that is positive.
std::string strtowidth(const std::string& text, int width);
std::string remove_newlines(const std::string& text);
bool string_is_empty(const std::string& text);
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter,
                                     bool keep_empty);
std::string trimSpaces(const std::string& text);
// The text with the password of every address that carries one ("scheme://user:password@host")
// replaced by "[HIDDEN]", for the log.
std::string mask_url_passwords(const std::string& text);
std::string replaceAllSubstrings(const std::string& text, const std::string& from,
                                 const std::string& to);
int strtoint(const std::string& text);
std::string inttostr(int64_t value);
// The text as one word of a shell command line: as it is when it holds only letters, digits and
// "/._-+,:@%=", else single-quoted with each ' written as '\''. Values from properties, packages
// and the user go into command lines only through this.
std::string shell_quote(const std::string& text);
// The four character references &lt; &gt; &quot; &amp; replaced by their characters, in that order.
std::string decode_character_references(const std::string& text);
// Replaces every "//" by "/" until none is left.
std::string path(const std::string& text);
std::string get_arch();

// Runs "command arguments" (or the command alone) through the system shell; its exit status,
// -1 for an empty command.
int execute_args(const std::string& command, const std::string& arguments);
// Everything the command wrote to standard output; its standard error goes to /dev/null.
std::string get_command_output(const char* command);
std::string get_command_output(const std::string& command);
// Lines and expressions.
// The line starting at *position in buffer, ended in place: its newline (or carriage return and
// newline) is overwritten by terminators and *position moves past it; the last line may end at the
// buffer's end, where the string's own terminator ends it. Null when *position is at or past the end.
char* get_next_line(std::string& buffer, size_t* position);
// The pieces of line between separators (empty pieces kept); none for an empty line or a "#"
// comment.
std::vector<std::string> parse_ini_line(const std::string& line, char separator);

struct regex_deleter {
    void operator()(regex_t* regex) const;
};
using regex_ptr = std::unique_ptr<regex_t, regex_deleter>;
// Whether the extended pattern is refused before compiling: nested or stacked counts and long
// optional runs make compiling take seconds, back-references make matching take time growing as
// a power of the text's length.
bool regex_too_complex(const std::string& pattern);
// The one owner of compiled expressions: every pattern, whoever supplies it, goes through here.
// A compiled POSIX expression (regcomp flags); null when the pattern does not compile or
// regex_too_complex refuses it (logged, without the pattern, which may be secret).
regex_ptr get_regex(const char* pattern, int flags);
// 1 on a match, 0 on none; -1 (logged) for a matching error or a null argument.
int regmatch(const regex_t* regex, const char* text, int flags);
// Releases the expression and leaves the pointer null.
void free_regex(regex_ptr& regex);
// A name written below a folder must stay there: no absolute path, no ".." part, and no empty
// name unless allow_empty.
bool is_safe_relative_path(const std::string& name, bool allow_empty);
// One path element: not empty, no separator, not "." or "..", no NUL.
bool is_plain_file_name(const std::string& name);
