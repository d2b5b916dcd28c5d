// Child processes: the one place in the program that makes pipes and starts
// programs. A Child describes one process; start_child starts it,
// collect_outputs reads what it prints (of several children at once, each
// output kept apart), finish_child waits for it. Each step reports success
// with an error text and leaves the decision (fatal line, abort, ignore) to
// its caller. The functions may be called from several threads at once, each
// on children of its own.
#ifndef RUVD_CHILD_H_
#define RUVD_CHILD_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs.h"

// What one of the child's descriptors 1, 2, 3, ... is.
struct ChildFd {
  enum Kind {
    Null,     // the null device, for writing
    Capture,  // a pipe of its own, read by collect_outputs
    Shared,   // the same pipe as the Capture descriptor before it (stderr with stdout)
    Given,    // our descriptor `fd`
  };
  Kind kind = Null;
  int fd = -1;
};

// Where a child's kept descriptors begin, when its descriptor limit allows.
constexpr int kKeptFdBase = 200;

struct Child {
  // The program and its arguments; argv[0] without a "/" is looked for on
  // `search_path` (":"-separated, an empty piece meaning the current
  // directory).
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the whole environment, "NAME=value" each
  std::string search_path;
  // The directory the child starts in; empty: ours. One that cannot be
  // entered fails the start.
  std::string dir;
  // The child's descriptors from 1 on; descriptor 0 is the null device.
  std::vector<ChildFd> fds{{ChildFd::Capture}, {ChildFd::Null}};
  // Descriptors of ours the child keeps open, at kKeptFdBase and the numbers
  // after it, well clear of the low ones a program expects to be free (an
  // outer make's jobserver uses 3 and 4). What belongs to the open file (a
  // lock on it) stays with it.
  std::vector<int> keep_fds;
  // Descriptors of ours the child gets at their own numbers (an outer make's
  // jobserver, which MAKEFLAGS names by number); one that would clash with
  // a descriptor above is left out.
  std::vector<int> pass_fds;
  // Every other descriptor of ours stays out of the child.
  // Whether the child is lent the terminal's foreground while it runs, when
  // ruvd holds it (terminal.h): for commands run one at a time, never for
  // those run side by side. When the interrupt key ends such a child, ruvd
  // takes it as an interrupt of its own.
  bool foreground = false;
  bool has_terminal = false;  // set by start_child, cleared by finish_child
  // Counted up when the child starts, when set (the children of a run,
  // Run::children_started).
  std::atomic<size_t>* started_count = nullptr;

  // Set by start_child and the steps after it.
  pid_t pid = -1;
  std::vector<UniqueFd> pipes;      // per entry of `fds`: the read end of a Capture
  std::vector<std::string> output;  // per entry of `fds`: what collect_outputs kept
};

// `bash -c script` as a Child with the given environment.
Child bash_child(const std::string& script, std::vector<std::string> env, const std::string& search_path);

// How a start went: a pipe that could not be made is a shortage of this
// process, the others are the program's own failure to start. Kept apart
// because callers end differently: the expansion takes a shell that did not
// start as the entry's failure (the fatal line) but aborts on a shortage.
enum class ChildStart { Started, NoPipe, NotStarted };

// Starts `c` in a process group of its own, with no signal blocked and
// SIGPIPE at its default. On failure *err is the failure's text, e.g.
// "bash: No such file or directory" or "/bin/bash: NUL byte in the command";
// nothing is left open.
ChildStart start_child(Child* c, std::string* err);

// Called with the child's place in the list, the place of the output in its
// `fds` and the bytes just read. Without it the bytes are appended to
// child->output.
using ChildDataFn = std::function<void(size_t child, size_t fd, std::string_view data)>;

// How long a child's pipes are still read once the child has ended, for
// what it wrote just before its end; a process it left behind that holds
// them on does not keep the reading going.
constexpr std::chrono::milliseconds kEndedChildGrace{1000};

// Reads every captured output of every child to its end, all at the same
// time, so no child blocks on a full pipe. A child's pipes are closed
// kEndedChildGrace after the child itself has ended (at once after an
// interrupt), whoever else still holds them.
void collect_outputs(const std::vector<Child*>& children, const ChildDataFn& on_data = nullptr);

// Waits for the child. True when it exited with status 0; otherwise *err is
// "exit status N", "signal: NAME" or the wait error.
bool finish_child(Child* c, std::string* err);

// start_child, collect_outputs and finish_child in one: true when the child
// started and exited with status 0, else *err is the failure's text.
// *started, when given, tells how the start went.
bool run_child(Child* c, std::string* err, const ChildDataFn& on_data = nullptr, ChildStart* started = nullptr);

// The started children not yet waited for, by process id (each the leader of
// its own process group).
std::vector<pid_t> running_children();

// Looks for `name` on `search_path` as execvp would: *path becomes the first
// regular file with execute permission (`name` itself when it holds a "/").
// False when there is none, with *err (when given) "NAME: No such file or
// directory", or "NAME: Permission denied" when a candidate was found
// without permission.
bool find_program(const std::string& search_path, const std::string& name, std::string* path,
                  std::string* err = nullptr);

// `search_path` without the pieces a program of ours must never come from:
// empty and relative ones (they name places below whatever directory a
// command runs in, the package tree for the package stages') and those that lie,
// as written or with their links resolved, inside one of `trees` (absolute
// and clean). The other pieces keep their text and order.
std::string trusted_search_path(const std::string& search_path, const std::vector<std::string>& trees);

// The search path for `path`, the value of PATH: itself, or when PATH is
// not set the system's default path.
std::string program_search_path(const std::optional<std::string>& path);

#endif  // RUVD_CHILD_H_
