// The command runner: every command runs as `bash -c TEXT` with the run's
// environment list expanded into it, as a child of child.h.
#ifndef RUVD_RUNNER_H_
#define RUVD_RUNNER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"  // processes_started
#include "run.h"

// Runs `command` through bash; its output (stdout and stderr on one pipe)
// goes line by line to standard output and the run log, and a failure ends
// the run with "Çalıştırma betik hatası:...". `trace` prefixes the script
// with "set -x;".
void run_streamed(const Run& run, const std::string& command, bool trace = true);

// run_streamed that hands a failure back instead of ending the run: false
// with *fail the failure's text ("exit status 22"); *output, when given, gets
// the end of what the command printed (its last 64 KiB at least).
bool run_streamed_ok(const Run& run, const std::string& command, std::string* fail, std::string* output);

// run_streamed with our descriptors `fds` open in the command as its
// descriptors 3, 4, ... in order (a file it reads as /dev/fd/3).
void run_streamed_with(const Run& run, const std::string& command, const std::vector<int>& fds);

// run_streamed for a command of ruvd's own on a file it made itself (never
// on what the scripts made): outside the sandbox even in the package stages.
void run_streamed_host(const Run& run, const std::string& command);

// run_streamed for the recipe's own scripts: with the sandbox switch on, the
// shell runs inside run.sandbox, which must have been made; with the strict
// switch on, under "set -e -o pipefail".
void run_script(const Run& run, const std::string& script);

// The commands as run_streamed runs them one after another, but up to
// run.switches.jobs at a time (one at a time when that is 1): each command's
// lines reach standard output and the run log, in run_streamed's form, only
// after those of every command before it, and `before(k)` is called just
// before command k's lines. The first command in list order that fails ends
// the run with run_streamed's fatal line, and nothing of a later command is
// written; so does an environment that cannot be expanded or a command that
// cannot be started, at its place in the list.
void run_streamed_all(const Run& run, const std::vector<std::string>& commands,
                      const std::function<void(size_t)>& before = nullptr);

// The commands as run_captured runs them, up to run.switches.jobs at a time;
// their outputs in list order.
std::vector<std::string> run_captured_all(const Run& run, const std::vector<std::string>& commands);

// Runs `command` through bash and returns the complete lines it printed
// (stdout and stderr), whatever its exit status; `fds` as for
// run_streamed_with.
std::string run_captured(const Run& run, const std::string& command, bool trace = false,
                         const std::vector<int>& fds = {});

// `bash -c "echo TEXT"` with the environment a command gets (command_env:
// the entries expanded); returns stdout without one trailing line feed. A
// failure ends the run with a fatal log line holding the failure's text.
std::string evalsh(const Run& run, const std::string& text);

// The environment a command gets: the program's own environment overlaid by
// each entry of the list, expanded (expand_env_fast), the last occurrence of
// a name winning, at the place of that occurrence.
// Consecutive commands whose entries' expansions depend on nothing but the
// entries and our environment share one expansion (within a stage).
std::vector<std::string> command_env(const Run& run);

// The same without ending the run: false with *fail the failure's text, the
// fatal line command_env would give.
bool try_command_env(const Run& run, std::vector<std::string>* env, std::string* fail);

// The expanded environment-list entries, in list order: each entry through
// its own `bash -c "echo ENTRY"`, whose environment is ours followed by the
// raw entries, except that the entry itself and the later entries of its
// name are left out (so PATH=/opt/x/bin:$PATH reaches the PATH before it).
// A failing expansion ends the run with its fatal log line.
std::vector<std::string> expand_env_each(const Run& run);

// The same results and failures as expand_env_each, with fewer processes:
// plain-word entries are expanded in process, the others of one command share
// one bash. RUVD_EXPAND=each in the environment (run.switches) makes
// command_env use expand_env_each instead.
std::vector<std::string> expand_env_fast(const Run& run);

// The search path ruvd finds its own programs on (bash, bwrap, plzip): the
// program's PATH without empty and relative pieces and without pieces inside
// the trees, so that nothing a script left in a tree is ever run.
std::string own_search_path(const Run& run);

// The environment `env` of one of ruvd's own commands (the tools of the
// source and package stages): its PATH, or the system's default path when it
// has none, cut as own_search_path cuts it, so that neither bash nor the
// tools it starts are looked for in the working directory or a tree.
std::vector<std::string> own_command_env(const Run& run, std::vector<std::string> env);

// A byte the shell passes through echo unchanged and that means nothing to it
// inside a word: letters, digits, bytes above 127 and _ / . , : = + @ % -.
bool shell_plain_byte(unsigned char c);

// The same inside a word: "#" too, which begins a comment only where a word
// begins (every package directory's name holds one).
bool shell_word_byte(unsigned char c, bool word_start);

// Quotes `text` as a single shell word: '...' with ' written as '\''.
std::string shell_quote(const std::string& text);

// A path as a single shell word that no tool reads as an option: a leading
// "-" gets "./" in front.
std::string shell_path(const std::string& path);

#endif  // RUVD_RUNNER_H_
