// The command runner: every command runs as `bash -c TEXT` with the run's
// environment list expanded into it, as a child of child.h.
#ifndef RUVD_RUNNER_H_
#define RUVD_RUNNER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "run.h"

// Runs `command` through bash; its output (stdout and stderr on one pipe)
// goes line by line to standard output and the run log, and a failure ends
// the run with "Çalıştırma betik hatası:...". `trace` prefixes the script
// with "set -x;". The command runs in `dir`, when given (the package
// stages' commands, in the package tree), else in ours.
void run_streamed(const Run& run, const std::string& command, bool trace = true, const std::string& dir = "");

// run_streamed that hands a failure back instead of ending the run: false
// with *err the failure's text ("exit status 22"); *output, when given, gets
// the end of what the command printed (its last 64 KiB at least).
bool run_streamed_ok(const Run& run, const std::string& command, std::string* err, std::string* output);

// run_streamed with our descriptors `fds` open in the command as its
// descriptors 3, 4, ... in order (a file it reads as /dev/fd/3).
void run_streamed_with(const Run& run, const std::string& command, const std::vector<int>& fds);

// run_streamed for a command of ruvd's own on a file it made itself (never
// on what the scripts made): outside the sandbox even in the package stages.
void run_streamed_host(const Run& run, const std::string& command, const std::string& dir = "");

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
                      const std::function<void(size_t)>& before = nullptr, const std::string& dir = "");

// The commands as run_captured runs them, up to run.switches.jobs at a time;
// their outputs in list order.
std::vector<std::string> run_captured_all(const Run& run, const std::vector<std::string>& commands,
                                          const std::string& dir = "");

// Runs `command` through bash and returns the complete lines it printed
// (stdout and stderr), whatever its exit status; `fds` as for
// run_streamed_with.
std::string run_captured(const Run& run, const std::string& command, bool trace = false,
                         const std::vector<int>& fds = {}, const std::string& dir = "");

#endif  // RUVD_RUNNER_H_
