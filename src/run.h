// The state of one run, made by the driver and passed by reference to every
// stage, so each stage can be exercised on its own in tests.
#ifndef RUVD_RUN_H_
#define RUVD_RUN_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envlist.h"
#include "ini.h"
#include "sandbox.h"

// What the program's own environment decides beyond the commands'
// environment, read once at start (read_switches; values through
// SwitchReader of switches.h, so that none is ever misread).
struct Switches {
  bool expand_each = false;          // RUVD_EXPAND=each (or fast): every entry through a shell of its own
  bool libs_objdump = false;         // RUVD_LIBS=objdump (or elf): library needs from objdump
  bool compress_parallel = false;    // RUVD_COMPRESS=plzip (or lzip): plzip, which must be on the PATH
  bool sandbox = false;              // RUVD_SANDBOX=1: the recipe's scripts in a sandbox (sandbox.h)
  // RUVD_STRICT=1: the scripts stop at their first failing line (set -e,
  // pipefail), every warning ends the run, and an unknown mode is refused.
  bool strict = false;
  bool qa = true;                    // RUVD_QA=0: no package checks (qa.h)
  std::optional<std::string> path;   // PATH, which programs are looked for on; unset: none
  // RUVD_JOBS=N: how many commands of a stage that allows it run at once;
  // otherwise the cores this process may use. At most kMaxJobs.
  size_t jobs = 1;
  // RUVD_STALL=N: seconds a download or clone may receive (next to) nothing,
  // or take to connect, before it fails.
  int stall = 60;
  // RUVD_FETCH_JOBS=N: how many sources are fetched at once.
  size_t fetch_jobs = 4;
};

constexpr size_t kMaxJobs = 128;

// The cores this process may run on.
size_t usable_cores();

// Waits about `ms` milliseconds, looking for an interrupt signal every few
// of them, whatever thread the signal reached: false as soon as one has
// arrived (at once when one came before), true when the time ran out.
bool pause_unless_interrupted(int ms);

// The switches as the program's environment `env` ("NAME=value" each, as
// the driver read it) sets them. A value that cannot be used keeps the
// switch's default and adds its error to *errors (one "geçersiz ayar:
// NAME=VALUE; ..." text each), when given.
Switches read_switches(const std::vector<std::string>& env, std::vector<std::string>* errors = nullptr);

// What the expansion learns between commands (expand.h), owned by the
// driver; none: nothing is kept.
struct ExpandState;

// Output of work that runs beside other work, held until its turn (log.h).
struct HeldOutput;

struct Run {
  Switches switches;  // read once by the driver (read_switches)
  // The program's own environment, "NAME=value" each, as the driver read it
  // at start: what every command's environment is laid over. ruvd never
  // changes its environment after that.
  std::vector<std::string> environment;
  // Recipe section name to the configuration section holding its templates.
  std::map<std::string, std::string> section_roles{{"derle", "build"}, {"pakur", "install"}};
  Ini config;
  std::string work_dir;      // the starting directory
  std::vector<EnvEntry> env_list;  // unexpanded, in the order they apply
  std::string src_dir;       // build tree, ends in "/"
  std::string pkg_dir;       // package tree, ends in "/"
  std::string sources_dir;   // source store, ends in "/"
  std::string src_real;      // the build tree's real place, once create_dirs resolved it
  std::string pkg_real;      // the package tree's real place, likewise
  // With the sandbox switch on, once the sandbox has been made for a first
  // time: where the recipe's scripts run. They never run without it then.
  std::optional<SandboxPlan> sandbox;
  // With the switch on and no sandbox: the fatal line's text, given where
  // the sandbox is first needed.
  std::string sandbox_failure;
  // Set for the package stages: with the switch on, ruvd's own commands
  // there (strip, objdump, tar, bsdtar, lzip, du, ...) run in the sandbox
  // too, with only the package tree to write, since they read what the
  // scripts made.
  bool confine_tools = false;
  int log_fd = -1;           // the run log; -1 until it is opened
  std::vector<int> lock_fds; // the trees' locks, held until the process ends
  // An outer make's jobserver (jobserver.h): every command gets these at
  // their own numbers, so a recipe's make shares the outer make's slots.
  std::vector<int> jobserver_fds;
  std::string log_path;      // the run log's absolute path, once it is open
  // The stage whose commands are running ("derleme", "paket kurma",
  // "paketleme"), or "": a fatal line then first says which stage failed.
  std::string stage;
  // Files that exist only until the stage that made them completes; a run
  // that ends early removes them.
  std::vector<std::string> temp_files;
  // SOURCE_DATE_EPOCH from the program's environment, when it is set: the
  // latest time a packaged file may carry, and what makes the packing
  // commands give the same bytes for the same tree.
  std::optional<int64_t> source_date_epoch;
  // How many findings the package checks made; unset when they did not run.
  std::optional<size_t> package_findings;
  // What the expansion keeps between the commands of this run.
  ExpandState* expansion = nullptr;
  // When set, counts the children the runner and the expansion start for
  // this run (how many shells a way of expanding takes).
  std::atomic<size_t>* children_started = nullptr;
  // When set, the lines this run state writes to standard output and the
  // run log are kept here instead, to be written later in order.
  HeldOutput* held = nullptr;
};

#endif  // RUVD_RUN_H_
