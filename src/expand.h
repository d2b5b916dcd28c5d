// The expansion of the environment list: what each entry means, as
// `bash -c "echo ENTRY"` gives it, for the environment of the commands and
// for evalsh. Plain entries are expanded in process, the others of one
// command share batch shells; RUVD_EXPAND=each runs every entry through a
// shell of its own.
#ifndef RUVD_EXPAND_H_
#define RUVD_EXPAND_H_

#include <stddef.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "envlist.h"
#include "fs.h"
#include "run.h"

// The commands' environment as last worked out, with what it was worked out
// from; it is reused only where nothing else could change it.
struct EnvCache {
  bool valid = false;
  std::string stage;
  std::string search_path;
  std::vector<std::string> own;  // the program's environment then
  std::vector<EnvEntry> list;
  std::vector<std::string> env;
};

// What the expansion learns while a run goes on, for the commands after.
// Commands run side by side expand from threads of their own.
struct ExpandState {
  std::mutex mutex;  // for everything below but in_place_works
  EnvCache cache;
  // The program's environment split into entries, and the texts it was
  // split from (the driver hands over one for the whole run).
  std::vector<std::string> own_texts;
  std::shared_ptr<const std::vector<EnvEntry>> own;
  // The search paths of ruvd's own commands (confine.h) as they were cut
  // for the trees at `trusted_roots`: each PATH value to what is left of
  // it. Every piece costs a realpath, and a run sees only a few values.
  std::vector<std::string> trusted_roots;
  std::map<std::string, std::string> trusted;
  // Whether the batch shells could open our memory files; once they could
  // not, entries keep their subshells.
  std::atomic<bool> in_place_works{true};
};

// `bash -c "echo TEXT"` with the environment a command gets (command_env:
// the entries expanded); returns stdout without one trailing line feed. A
// failure ends the run with a fatal log line holding the failure's text.
std::string evalsh(const Run& run, const std::string& text);

// The environment a command gets: the program's own environment overlaid by
// each entry of the list, expanded (expand_env_fast), the last occurrence of
// a name winning, at the place of that occurrence.
// Consecutive commands whose entries' expansions depend on nothing but the
// entries and our environment share one expansion (within a stage). The
// shells expanding it run in `dir`, the command's directory, when given.
std::vector<std::string> command_env(const Run& run, const std::string& dir = "");

// The same without ending the run: false with *err the failure's text, the
// fatal line command_env would give.
bool try_command_env(const Run& run, std::vector<std::string>* env, std::string* err, const std::string& dir = "");

// The expanded environment-list entries, in list order: each entry through
// its own `bash -c "echo ENTRY"`, whose environment is ours followed by the
// raw entries, except that the entry itself and the later entries of its
// name are left out (so PATH=/opt/x/bin:$PATH reaches the PATH before it).
// A failing expansion ends the run with its fatal log line. The shells run
// in `dir`, when given.
std::vector<std::string> expand_env_each(const Run& run, const std::string& dir = "");

// The same results and failures as expand_env_each, with fewer processes:
// plain-word entries are expanded in process, the others of one command share
// one bash. RUVD_EXPAND=each in the environment (run.switches) makes
// command_env use expand_env_each instead.
std::vector<std::string> expand_env_fast(const Run& run, const std::string& dir = "");

// How one entry of the list is expanded by the faster path: here, without
// a shell; by a shell of its own (recipe text, or what a batch shell
// cannot mimic); or in a batch shell, in a subshell of its own or in the
// batch shell itself (its text, outside its command substitutions, only
// reads).
enum class ExpandKind { InProcess, Alone, Subshell, InPlace };

// Output pipes per batch shell.
constexpr size_t kMaxBatch = 64;

// The next shell the faster path starts, from entry `from` on.
struct ExpandStep {
  std::vector<size_t> entries;  // the entries it expands; none: no shell is left
  bool alone = false;           // entries[0] through a shell of its own
  bool in_place = false;        // a batch shell running its entries itself
  size_t next = 0;              // where the step after it begins, when all went well
};

// Plans that shell from the entries' kinds. A batch takes the entries from
// the first shell entry up to the next one it cannot take, at most
// kMaxBatch. `in_place_works`: whether batch shells could open our files
// so far (when not, every batch runs its entries in subshells).
ExpandStep plan_expand_step(const std::vector<ExpandKind>& kinds, size_t from, bool in_place_works);

// exec's limit on one string, its NUL included.
constexpr size_t kMaxArgString = 32 * 4096;

// The room exec gives the strings of a new program (its path, arguments and
// environment) and their pointers, as the kernel works it out: a quarter of
// the stack limit, at most 6 MiB and at least 128 KiB.
size_t exec_room();

// `script` in a memory file, read from its start, into *fd. False when none
// can be made, or when the script holds a NUL (the per-entry path refuses
// those, and `read` would stop at it), with *err (when given) saying which.
bool script_file(const std::string& script, UniqueFd* fd, std::string* err = nullptr);

#endif  // RUVD_EXPAND_H_
