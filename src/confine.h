// Where the commands ruvd starts find their programs, and the sandbox the
// ones that run recipe text or read what it made are put into.
#ifndef RUVD_CONFINE_H_
#define RUVD_CONFINE_H_

#include <string>
#include <vector>

#include "child.h"
#include "run.h"

// The search path ruvd finds its own programs on (bash, bwrap, plzip): the
// program's PATH without empty and relative pieces and without pieces inside
// the trees, so that nothing a script left in a tree is ever run. With an
// expansion state (run.expansion), each PATH value is cut once for the
// trees' places, here and in own_command_env.
std::string own_search_path(const Run& run);

// The environment `env` of one of ruvd's own commands (the tools of the
// source and package stages): its PATH, or the system's default path when it
// has none, cut as own_search_path cuts it, so that neither bash nor the
// tools it starts are looked for in the working directory or a tree.
std::vector<std::string> own_command_env(const Run& run, std::vector<std::string> env);

// The sandbox of the package stages' tools: the run's, with the package
// tree alone writable and ruvd's own output temporaries readable.
SandboxPlan tools_plan(const Run& run);

// Puts the child `c` (bash, found on its search path) into the run's
// sandbox for recipe text and the trees' contents. False, with *err the
// fatal line's text, when the sandbox could not be made: such a child never
// runs on the host instead.
//
// The package stages' tools get the package tree alone to write, and ruvd's
// own output temporaries in the work directory to read (`tools`).
// The child runs in `cwd` (absolute) inside the sandbox.
bool confine_child(const Run& run, Child* c, const std::string& cwd, std::string* err, bool tools = false);

// Where a sandbox puts a command meant to run in `dir`: `dir` as the kernel
// resolves it (the sandbox shows the trees at their real places), or ours
// (the work directory, as the driver found it) when `dir` is "".
std::string sandbox_dir(const Run& run, const std::string& dir);

#endif  // RUVD_CONFINE_H_
