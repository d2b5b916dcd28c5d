// The sandbox that recipe text and what the recipe's scripts made are
// handled in when RUVD_SANDBOX=1: a bubblewrap (bwrap) command line around
// a program. Inside it only what a build needs is there, read-only: the
// system's program, library, header and configuration directories, the
// source store and the recipe directory; the given places (the trees) can
// be written; /tmp, /dev and /proc are fresh; the work directory, /run,
// /home, /root and the like are not there at all, so no socket of the
// machine's can be reached through them; the network is a loopback of its
// own; and everything runs in a process-id namespace of its own, so nothing
// it starts outlives it. User, environment, working directory and the
// descriptors handed in are the ones the program would have had without it.
#ifndef RUVD_SANDBOX_H_
#define RUVD_SANDBOX_H_

#include <string>
#include <vector>

struct SandboxPlan {
  std::string bwrap;  // the program, as found on the search path
  // bwrap words that show the system's directories (sandbox_system_view),
  // and the absolute paths they show.
  std::vector<std::string> system_args;
  std::vector<std::string> system_shown;
  std::vector<std::string> writable;  // absolute paths that can be written (the trees)
  std::vector<std::string> readable;  // absolute paths shown read-only (source store, recipe directory)
  // Absolute paths that must never be seen (the work directory): covered by
  // an empty directory where a shown directory holds them.
  std::vector<std::string> hidden;
};

// The bwrap words and shown paths for the system's directories below `root`
// ("" for the machine's own): /usr, /etc, /opt and the top-level program
// and library directories (kept as links where they are links, as in a
// merged /usr). The few files of /etc that hold secrets (password hashes,
// host keys, private keys) are covered.
void sandbox_system_view(const std::string& root, std::vector<std::string>* args, std::vector<std::string>* shown);

// The command line that runs `command` in the sandbox, starting in `cwd`
// (absolute; "" leaves bwrap's choice), with the environment `env`. A cwd
// that is not shown is there as an empty directory. Its TMPDIR is an empty
// directory that can be written; the PATH directories outside the shown
// ones are shown read-only, unless that would show a hidden place, the
// machine's run-time or home directories; so is the directory of an
// absolute command[0].
std::vector<std::string> sandbox_command(const SandboxPlan& plan, const std::string& cwd,
                                         const std::vector<std::string>& env, const std::vector<std::string>& command);

// Finds bwrap on `search_path` (into plan->bwrap) and makes the sandbox once
// around `probe` (a command that does nothing), with `env`, the program's
// own environment. On failure *err is the fatal line's text for a sandbox
// that could not be made: why, and what would mend it.
bool sandbox_check(SandboxPlan* plan, const std::string& search_path, const std::vector<std::string>& probe,
                   const std::vector<std::string>& env, std::string* err);

#endif  // RUVD_SANDBOX_H_
