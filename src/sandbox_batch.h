// Many commands in one sandbox: making a sandbox costs a few milliseconds
// that do not spread over the cores (the kernel serialises the mounts), so
// a stage's long list of commands run side by side (a strip per ELF file)
// shares one, instead of making one per command.
#ifndef RUVD_SANDBOX_BATCH_H_
#define RUVD_SANDBOX_BATCH_H_

#include <string>
#include <vector>

#include "sandbox.h"

struct BatchCommand {
  std::string text;              // for `bash -c`
  std::vector<std::string> env;  // its whole environment
};

struct BatchResult {
  bool ran = false;     // it ended and said how (false: the batch was stopped first)
  bool ok = false;      // exit status 0
  std::string err;      // otherwise "exit status N"
  std::string output;   // standard output and standard error together
};

// Runs the commands in one sandbox of `plan` (with a private directory of
// ours writable in it for their outputs), each as `bash -c TEXT` with its
// own environment, in `cwd`, up to `jobs` at a time. `bash` is the shell's
// absolute path; `search_path` finds bwrap. False with *err when the batch
// could not be started; otherwise *results has one entry per command.
bool run_sandboxed_batch(const SandboxPlan& plan, const std::string& search_path, const std::string& bash,
                         const std::string& cwd, const std::vector<BatchCommand>& commands, size_t jobs,
                         std::vector<BatchResult>* results, std::string* err);

#endif  // RUVD_SANDBOX_BATCH_H_
