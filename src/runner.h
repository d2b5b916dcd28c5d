// The command runner: the one place that starts processes. Every command
// runs as `bash -c TEXT` with the run's environment list expanded into it.
#ifndef RUVD_RUNNER_H_
#define RUVD_RUNNER_H_

#include <string>
#include <string_view>
#include <vector>

#include "run.h"

// Runs `command` through bash. With `stream`, output (stdout and stderr on one
// pipe) goes line by line to standard output and the run log, and a failure
// ends the run with "Çalıştırma betik hatası:..." (returns "OK" otherwise).
// With `capture` (and not `stream`), returns the complete lines printed and
// ignores the exit status. `trace` prefixes the script with "set -x;".
std::string process_cmd(Run& run, const std::string& command, bool trace, bool stream, bool capture);

// Convenience forms of the two kinds of call the stages make.
inline void run_streamed(Run& run, const std::string& command) { process_cmd(run, command, true, true, false); }
inline std::string run_captured(Run& run, const std::string& command, bool trace = false) {
  return process_cmd(run, command, trace, false, true);
}

// `bash -c "echo TEXT"` with the program's environment plus the raw
// environment list; returns stdout without one trailing line feed. A failure
// ends the run with a fatal log line holding the failure's text.
std::string evalsh(Run& run, const std::string& text);

// The environment a command gets: the program's own environment overlaid by
// each entry of the list, expanded (expand_env_fast), the last occurrence of
// a name winning, at the place of that occurrence.
std::vector<std::string> command_env(Run& run);

// The expanded environment-list entries, in list order: each entry through
// its own `bash -c "echo ENTRY"`, whose environment is ours followed by the
// raw entries, except that the entry itself and the later entries of its
// name are left out (so PATH=/opt/x/bin:$PATH reaches the PATH before it).
// A failing expansion ends the run with its fatal log line.
std::vector<std::string> expand_env_each(Run& run);

// The same results and failures as expand_env_each, with fewer processes:
// plain-word entries are expanded in process, the others of one command share
// one bash. RUVD_EXPAND=each in the environment makes command_env use
// expand_env_each instead.
std::vector<std::string> expand_env_fast(Run& run);

// Whether the program's own environment sets `name` to exactly `value`: how
// the RUVD_* switches (reference paths, compressor) are read.
bool env_is(const char* name, std::string_view value);

// Every child started from now on keeps `fd` open (as descriptor 3 and up,
// after its wired ones): the tree locks stay held while any process of the
// run lives, even one the run left behind.
void keep_in_children(int fd);

// How many child processes this program has started so far.
size_t processes_started();

// A byte the shell passes through echo unchanged and that means nothing to it
// inside a word: letters, digits, bytes above 127 and _ / . , : = + @ % -.
bool shell_plain_byte(unsigned char c);

// Quotes `text` as a single shell word: '...' with ' written as '\''.
std::string shell_quote(const std::string& text);

// A path as a single shell word that no tool reads as an option: a leading
// "-" gets "./" in front.
std::string shell_path(const std::string& path);

#endif  // RUVD_RUNNER_H_
