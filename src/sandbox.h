// The sandbox the recipe's own scripts run in when RUVD_SANDBOX=1: a
// bubblewrap (bwrap) command line around the script's shell. Inside it the
// whole file system is read-only and only the trees can be written; /tmp,
// /dev and /proc are fresh; the network is a loopback of its own; and the
// script is in a process-id namespace of its own, so nothing it starts
// outlives it. User, environment, working directory and descriptors are the
// ones the shell would have had without it.
#ifndef RUVD_SANDBOX_H_
#define RUVD_SANDBOX_H_

#include <string>
#include <vector>

struct SandboxPlan {
  std::string bwrap;                  // the program, as found on the search path
  std::vector<std::string> writable;  // absolute paths that stay writable (the trees)
  // Absolute paths the script may need to read (the work directory, the
  // recipe directory, the source store): only those under /tmp need a mount
  // of their own, since the fresh /tmp would hide them.
  std::vector<std::string> readable;
};

// The command line that runs `command` in the sandbox, starting in `cwd`
// (absolute; "" leaves bwrap's choice), with the environment `env`. Its
// TMPDIR, when it lies in the fresh /tmp, is made there as an empty
// directory; its PATH directories under /tmp stay visible, read-only.
std::vector<std::string> sandbox_command(const SandboxPlan& plan, const std::string& cwd,
                                         const std::vector<std::string>& env, const std::vector<std::string>& command);

// Finds bwrap on `search_path` (into plan->bwrap) and makes the sandbox once
// around `probe` (a command that does nothing), with the program's own
// environment. On failure *missing tells whether bwrap was not found at all
// and *err is why.
bool sandbox_check(SandboxPlan* plan, const std::string& search_path, const std::vector<std::string>& probe,
                   bool* missing, std::string* err);

// The fatal line's text for a sandbox that could not be made.
std::string sandbox_failure_text(bool missing, const std::string& err);

#endif  // RUVD_SANDBOX_H_
