#include "expand.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "child.h"
#include "confine.h"
#include "envlist.h"
#include "fs.h"
#include "log.h"
#include "shell.h"

namespace {

using Env = std::vector<EnvEntry>;

// The program's own environment (as the driver handed it over), each entry
// split once for the run when there is a state to keep it in.
std::shared_ptr<const Env> own_env(const Run& run) {
  ExpandState* state = run.expansion;
  if (!state) return std::make_shared<const Env>(env_entries(run.environment));
  std::lock_guard<std::mutex> lock(state->mutex);
  if (!state->own || state->own_texts != run.environment) {
    state->own = std::make_shared<const Env>(env_entries(run.environment));
    state->own_texts = run.environment;
  }
  return state->own;
}

// echo ends what it prints with a line feed, which the expansion drops.
void drop_line_feed(std::string* s) {
  if (!s->empty() && s->back() == '\n') s->pop_back();
}

// One `bash -c "echo TEXT"` with the given environment. True on success with
// *out the output minus one trailing line feed; else *err is the failure's
// text. A pipe that cannot be made aborts the run.
// With `confine` (recipe text) the shell runs in the run's sandbox.
bool echo_expand(const Run& run, const std::string& text, const Env& env, const std::string& search_path,
                 bool confine, std::string* out, std::string* err, const std::string& dir = "") {
  // Standard error is the shell's complaint, which is never shown: the null
  // device takes it, so it can never fill up and block the child.
  Child c = bash_child("echo " + text, env_texts(env), search_path);
  c.dir = dir;
  c.started_count = run.children_started;
  if (confine && !confine_child(run, &c, sandbox_dir(run, dir), err)) return false;
  ChildStart started;
  if (!run_child(&c, err, nullptr, &started)) {
    if (started == ChildStart::NoPipe) abort_run(*err);
    return false;
  }
  *out = std::move(c.output[0]);
  drop_line_feed(out);
  return true;
}

// Where bash is looked for.
std::string search_path(const Run& run) { return own_search_path(run); }

// Entry i through a shell of its own, in the sandbox when `confine`: true
// with *out its expansion, else *err the failure's text.
bool expand_entry(const Run& run, const Env& own, size_t i, bool confine, std::string* out, std::string* err,
                  const std::string& dir) {
  return echo_expand(run, run.env_list[i].text(), entry_env(own, run.env_list, i), search_path(run), confine, out,
                     err, dir);
}

// Per entry, whether its shell must run in the sandbox: it holds or reads
// recipe text, and the switch is on.
std::vector<bool> confined_entries(const Run& run) {
  if (!run.switches.sandbox) return std::vector<bool>(run.env_list.size(), false);
  return recipe_text_entries(run.env_list);
}

// ---- Faster expansion -----------------------------------------------------
//
// expand_env_each, the per-entry path, starts one bash per entry; what it
// gives is what an entry means, and the faster path must give the same.
// Most entries are plain words, which echo prints joined by single spaces;
// those are expanded here.
// The rest of one command's entries share one bash: each runs `eval` of its
// own `echo ENTRY` in a subshell of its own, with its own name set as the
// per-entry path's child would see it, and writes to a pipe of its own, so
// every output is recovered byte for byte. Whatever this cannot mimic
// exactly goes through the per-entry path.

}  // namespace

// The room exec gives the strings of a new program (its path, arguments and
// environment) and their pointers, as the kernel works it out: a quarter of
// the stack limit, at most 6 MiB and at least 128 KiB.
size_t exec_room() {
  size_t room = size_t{6} << 20;
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    room = std::min(room, static_cast<size_t>(rl.rlim_cur / 4));
  return std::max(room, size_t{128} << 10);
}

namespace {

// Whether exec takes every shell the per-entry path would start for `list`:
// each one's environment is drawn from ours and the list (a name kept once),
// and its command is "echo ENTRY". The fast paths skip those shells, so they
// may only do so when none of them could have been refused; otherwise the
// per-entry path runs as a whole and fails where it fails.
size_t text_size(const EnvEntry& e) { return e.name.size() + (e.has_value ? 1 + e.value.size() : 0); }

bool exec_fits(const Env& own, const Env& list, const std::string& bash) {
  size_t bytes = bash.size() + sizeof("bash") + sizeof("-c") + 4 * sizeof(char*) + 4096;  // 4096: slack
  size_t longest = 0;
  for (const auto* v : {&own, &list}) {
    for (const EnvEntry& e : *v) {
      if (text_size(e) + 1 > kMaxArgString) return false;
      bytes += text_size(e) + 1 + sizeof(char*);
    }
  }
  for (const EnvEntry& e : list) longest = std::max(longest, text_size(e));
  if (longest + sizeof("echo ") > kMaxArgString) return false;
  return bytes + longest + sizeof("echo ") <= exec_room();
}

// Whether the program's environment and the list leave room for the fast paths.
bool fast_possible(const Env& own, const Env& list, const std::string& search_path) {
  for (const auto* v : {&own, &list})
    for (const EnvEntry& e : *v)
      if (shell_control_name(e.name)) return false;
  // The per-entry path refuses an entry with a NUL at the first shell whose
  // command or environment holds it: only it can tell which shell that is.
  for (const EnvEntry& e : list)
    if (e.name.find('\0') != std::string::npos || e.value.find('\0') != std::string::npos) return false;
  std::string bash;
  return find_program(search_path, "bash", &bash) && exec_fits(own, list, bash);
}

// Where each name is set, in our own environment and in the list, and for
// every entry the list's earlier entry of its name: what an entry's
// per-entry child sees, found without a search.
struct NameIndex {
  std::vector<size_t> prev;                                // the list's previous entry of the name, or npos
  std::unordered_map<std::string_view, size_t> own_last;   // our own environment's last entry of a name
  std::unordered_map<std::string_view, size_t> list_last;  // the list's last entry of a name
  NameIndex(const Env& own, const Env& list) : prev(list.size()) {
    for (size_t i = 0; i < own.size(); ++i) own_last[own[i].name] = i;
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, fresh] = list_last.try_emplace(list[i].name, i);
      prev[i] = fresh ? std::string::npos : it->second;
      it->second = i;
    }
  }
};

// The entry that sets `name` in entry i's per-entry child (see entry_env):
// for its own name the one before it, for any other name the list's last;
// else our own environment's. Null when there is none.
const EnvEntry* entry_sees(const Env& own, const Env& list, const NameIndex& names, size_t i,
                           std::string_view name) {
  if (name == list[i].name) {
    if (names.prev[i] != std::string::npos) return &list[names.prev[i]];
  } else if (auto it = names.list_last.find(name); it != names.list_last.end()) {
    return &list[it->second];
  }
  auto it = names.own_last.find(name);
  return it == names.own_last.end() ? nullptr : &own[it->second];
}

// The subshell's first command for entry i: its own name as the reference
// path's child has it. False when a subshell cannot give it that.
bool own_name_setup(const Env& own, const Env& list, const NameIndex& names, size_t i, std::string* setup) {
  const EnvEntry& entry = list[i];
  if (!entry.has_value) return false;
  const std::string& name = entry.name;
  if (!valid_identifier(name) || startup_name(name) || introspects(name) || introspects(entry.value)) return false;
  bool set = false;
  std::string_view value;
  auto take = [&](const EnvEntry& e) {
    if (e.name != name) return;
    set = e.has_value;
    value = e.value;
  };
  if (names.prev[i] != std::string::npos) {
    take(list[names.prev[i]]);
  } else {
    auto it = names.own_last.find(name);
    if (it != names.own_last.end()) take(own[it->second]);
  }
  if (!set && name == "PATH") return false;  // bash would make up a default
  std::string n(name);
  *setup = set ? "export " + n + "=" + shell_quote(std::string(value)) : "unset -v " + n;
  return true;
}

// The batch shells read their script from a memory file on `script_fd` into
// kBatchVar and evaluate it; the script's first line closes that descriptor
// and puts the variable back as the environment had it.
const std::string kBatchVar = "RUVD_BATCH_SCRIPT";

std::string batch_prelude(const Env& env, const std::string& script_fd) {
  std::string line = "exec " + script_fd + "<&-; unset -v " + kBatchVar + "\n";
  for (const EnvEntry& e : env)
    if (e.name == kBatchVar && e.has_value)
      line = "exec " + script_fd + "<&-; " + kBatchVar + "=" + shell_quote(e.value) + "\n";
  return line;
}

// The batch shell that runs the script waiting on `script_fd`.
Child batch_child(const Env& env, const std::string& search_path, const std::string& script_fd,
                  const std::string& dir, std::atomic<size_t>* count) {
  Child c = bash_child("IFS= read -r -d '' -u " + script_fd + " " + kBatchVar + "; eval \"$" + kBatchVar + "\"",
                       env_texts(env), search_path);
  c.dir = dir;
  c.started_count = count;
  return c;
}

}  // namespace

bool script_file(const std::string& script, UniqueFd* fd, std::string* err) {
  if (script.find('\0') != std::string::npos) {
    if (err) *err = "NUL byte in the script";
    return false;
  }
  UniqueFd mem(memfd_create("ruvd-expand", MFD_CLOEXEC));
  if (mem.get() < 0 || !write_all(mem.get(), script) || lseek(mem.get(), 0, SEEK_SET) != 0) {
    if (err) *err = std::string("memfd: ") + strerror(errno);
    return false;
  }
  *fd = std::move(mem);
  return true;
}

namespace {

// How many entries, from the first, the status lines "K 0" report done.
size_t entries_done(std::string_view status, size_t m) {
  size_t done = 0;
  while (done < m) {
    std::string want = std::to_string(done) + " 0\n";
    if (status.substr(0, want.size()) != want) break;
    status.remove_prefix(want.size());
    ++done;
  }
  return done;
}

// Runs the entries (text and own-name setup) in one bash with `env`. Returns
// how many of them, from the first, expanded successfully; their outputs,
// minus one trailing line feed, go to *outs. The shell stops at the first
// failing entry; an entry without its status line (the shell was killed, or
// could not start) counts as not expanded.
//
// The script reaches the shell in a memory file on a descriptor of its own,
// never on the command line, so no exec limit bounds it; a file rather than a
// pipe because bash's `read` takes a pipe byte by byte. The shell's command
// line only reads the file into a variable and evaluates it; the script puts
// that variable back as the environment had it before any entry runs.
size_t run_batch(const Env& env, const std::string& search_path, const std::vector<std::string>& texts,
                 const std::vector<std::string>& setups, std::vector<std::string>* outs, const std::string& dir,
                 std::atomic<size_t>* count) {
  const size_t m = texts.size();
  const std::string script_fd = std::to_string(3 + m);
  std::string script = batch_prelude(env, script_fd);
  for (size_t k = 0; k < m; ++k) {
    std::string fd = std::to_string(3 + k), num = std::to_string(k);
    script += "if ( exec";
    for (size_t j = k; j < m; ++j) script.append(" ").append(std::to_string(3 + j)).append(">&-");
    script += "; " + setups[k] + "; eval " + shell_quote("echo " + texts[k]) + " ) >&" + fd;
    script += "; then echo '" + num + " 0'; else echo \"" + num + " $?\"; exit; fi; exec " + fd + ">&-\n";
  }
  UniqueFd mem;
  if (!script_file(script, &mem)) return 0;
  // Descriptor 1 is the status pipe, 3 + k entry k's output, 3 + m the script.
  Child c = batch_child(env, search_path, script_fd, dir, count);
  c.fds.resize(2 + m, {ChildFd::Capture});
  c.fds.push_back({ChildFd::Given, mem.get()});
  std::string errtext;
  ChildStart started;
  run_child(&c, &errtext, nullptr, &started);  // the status lines tell how far it got
  if (started != ChildStart::Started) return 0;
  const std::vector<std::string>& data = c.output;

  size_t done = entries_done(data[0], m);  // descriptor 1
  outs->assign(data.begin() + 2, data.begin() + 2 + done);
  for (std::string& o : *outs) drop_line_feed(&o);
  return done;
}

// ---- Entries run by the batch shell itself ---------------------------------
//
// A subshell per entry costs a process, beside the processes of the entry's
// own command substitutions. An entry whose text, outside its command
// substitutions, only reads (plain words and references) changes nothing in
// the shell that evaluates it: everything else it does happens in the
// substitutions' own processes. Such entries run in the batch shell itself,
// their own name set before and put back after. What a substitution's
// process starts from must then be what it starts from in the per-entry
// child: the same variables (the setup), descriptors 0 and 2 as there and
// descriptor 1 its own pipe, nothing else open. So the batch shell holds no
// output of a later entry: each output is a memory file of ours, opened by
// the shell through our /proc descriptor directory when its entry begins.
// The texts taken are the ones whose end of every substitution is found here
// exactly where bash finds it; anything else keeps its subshell.

// Puts `name` back as the batch shell had it from `env`, after an entry ran
// with its own setup.
std::string restore_name(const Env& env, const std::string& name) {
  const EnvEntry* last = nullptr;
  for (const EnvEntry& e : env)
    if (e.name == name) last = &e;
  if (last && last->has_value) return "export " + name + "=" + shell_quote(last->value);
  return "unset -v " + name;
}

// The whole of a memory file the shell wrote through a descriptor of its own.
bool read_mem(int fd, std::string* out) { return read_fd(fd, "", out, nullptr); }

// run_batch for entries that run in place (see runs_in_place). None is
// done, and *unusable set, when the shell could not open our files.
size_t run_batch_in_place(const Env& env, const std::string& search_path, const std::vector<std::string>& texts,
                          const std::vector<std::string>& setups, const std::vector<std::string>& names,
                          std::vector<std::string>* outs, bool* unusable, const std::string& cwd,
                          std::atomic<size_t>* count) {
  const size_t m = texts.size();
  std::vector<UniqueFd> files;
  files.reserve(m + 1);
  for (size_t k = 0; k <= m; ++k) {
    files.emplace_back(memfd_create("ruvd-expand", MFD_CLOEXEC));
    if (files.back().get() < 0) return 0;
  }
  const std::string dir = "/proc/" + std::to_string(getpid()) + "/fd/";
  auto path = [&](size_t k) { return dir + std::to_string(files[k].get()); };
  const std::string status = path(m);
  std::string script = batch_prelude(env, "3");
  script += "echo r >>" + status + " || exit\n";
  for (size_t k = 0; k < m; ++k) {
    script += "exec >" + path(k) + "\n" + setups[k] + "\n";
    script += "if eval " + shell_quote("echo " + texts[k]) + "; then " + restore_name(env, names[k]) +
              "; echo '" + std::to_string(k) + " 0' >>" + status + "; else exit; fi\n";
  }
  UniqueFd mem;
  if (!script_file(script, &mem)) return 0;
  // Descriptors 1 and 2 the null device, 3 the script.
  Child c = batch_child(env, search_path, "3", cwd, count);
  c.fds = {{ChildFd::Null}, {ChildFd::Null}, {ChildFd::Given, mem.get()}};
  std::string errtext;
  ChildStart started;
  run_child(&c, &errtext, nullptr, &started);  // the status file tells how far it got
  if (started != ChildStart::Started) return 0;

  std::string st;
  if (!read_mem(files[m].get(), &st)) return 0;
  std::string_view rest = st;
  if (rest.substr(0, 2) != "r\n") {
    *unusable = true;
    return 0;
  }
  rest.remove_prefix(2);
  size_t done = entries_done(rest, m);
  outs->assign(done, "");
  for (size_t k = 0; k < done; ++k) {
    if (!read_mem(files[k].get(), &(*outs)[k])) return k;
    drop_line_feed(&(*outs)[k]);
  }
  return done;
}

// The per-entry path: true with *out the expansions, else *err the first
// failure's text.
bool expand_each_into(const Run& run, const Env& own, std::vector<std::string>* out, std::string* err,
                      const std::string& dir) {
  out->assign(run.env_list.size(), "");
  const std::vector<bool> confine = confined_entries(run);
  for (size_t i = 0; i < run.env_list.size(); ++i)
    if (!expand_entry(run, own, i, confine[i], &(*out)[i], err, dir)) return false;
  return true;
}

// What each entry of the list needs (see ExpandKind); `confine` tells
// which entries hold or read recipe text (confined_entries). *setups gets
// each shell entry's own-name setup. *stable tells whether every entry's
// expansion depends only on its text and the environment; *out gets the
// expansions made in process.
std::vector<ExpandKind> entry_kinds(const Run& run, const Env& own, const NameIndex& names,
                                    const std::vector<bool>& confine, std::vector<std::string>* setups,
                                    std::vector<std::string>* out, bool* stable) {
  const Env& list = run.env_list;
  const size_t n = list.size();
  std::vector<ExpandKind> kind(n);
  setups->assign(n, "");
  out->assign(n, "");
  *stable = true;
  // Recipe text gets a sandboxed shell of its own, never a place in a
  // batch shell of the machine's.
  for (size_t k = 0; k < n; ++k) {
    const std::string text = list[k].text();
    auto sees = [&](std::string_view name) { return entry_sees(own, list, names, k, name); };
    if (plain_words(text, &(*out)[k]) || reference_words(text, sees, &(*out)[k])) {
      kind[k] = ExpandKind::InProcess;
      continue;
    }
    if (!depends_on_env_only(text)) *stable = false;
    if (confine[k] || !own_name_setup(own, list, names, k, &(*setups)[k]))
      kind[k] = ExpandKind::Alone;
    else
      kind[k] = runs_in_place(text) ? ExpandKind::InPlace : ExpandKind::Subshell;
  }
  return kind;
}

// The faster path, with the per-entry path's results and failures. *stable
// tells whether every entry's expansion depends only on its text and the
// environment.
bool expand_fast_into(const Run& run, const Env& own, std::vector<std::string>* result, std::string* err,
                      bool* stable, const std::string& dir) {
  const Env& list = run.env_list;
  *stable = false;
  if (list.empty() || !fast_possible(own, list, search_path(run)))
    return expand_each_into(run, own, result, err, dir);
  const NameIndex names(own, list);
  std::vector<std::string>& out = *result;
  std::vector<std::string> setups;
  const std::vector<bool> confine = confined_entries(run);
  const std::vector<ExpandKind> kinds = entry_kinds(run, own, names, confine, &setups, &out, stable);
  Env batch_env;  // what evalsh gives every child: ours, then the raw list
  std::atomic<bool> in_place_here{true};  // without a state to keep it in
  std::atomic<bool>& in_place = run.expansion ? run.expansion->in_place_works : in_place_here;
  for (size_t i = 0; i < list.size();) {
    const bool in_place_works = in_place.load();
    const ExpandStep step = plan_expand_step(kinds, i, in_place_works);
    if (step.entries.empty()) break;
    if (step.alone) {
      size_t k = step.entries[0];
      if (!expand_entry(run, own, k, confine[k], &out[k], err, dir)) return false;
      i = step.next;
      continue;
    }
    std::vector<std::string> texts, batch_setups, batch_names;
    for (size_t k : step.entries) {
      texts.push_back(list[k].text());
      batch_setups.push_back(setups[k]);
      batch_names.push_back(list[k].name);
    }
    if (batch_env.empty()) {
      batch_env = own;
      batch_env.insert(batch_env.end(), list.begin(), list.end());
      batch_env = last_wins(std::move(batch_env));
    }
    std::vector<std::string> outs;
    bool unusable = false;
    size_t done =
        step.in_place
            ? run_batch_in_place(batch_env, search_path(run), texts, batch_setups, batch_names, &outs, &unusable, dir,
                                 run.children_started)
            : run_batch(batch_env, search_path(run), texts, batch_setups, &outs, dir, run.children_started);
    if (unusable) {
      in_place = false;  // the same entries again, each in a subshell
      continue;
    }
    for (size_t k = 0; k < done; ++k) out[step.entries[k]] = std::move(outs[k]);
    if (done < step.entries.size()) {
      // Failed or not told apart: the per-entry path decides, with its own
      // failure.
      size_t k = step.entries[done];
      if (!expand_entry(run, own, k, false, &out[k], err, dir)) return false;
      i = k + 1;
    } else {
      i = step.next;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> expand_env_each(const Run& run, const std::string& dir) {
  std::vector<std::string> out;
  std::string err;
  if (!expand_each_into(run, *own_env(run), &out, &err, dir)) fatal(run, err);
  return out;
}

std::vector<std::string> expand_env_fast(const Run& run, const std::string& dir) {
  std::vector<std::string> out;
  std::string err;
  bool stable;
  if (!expand_fast_into(run, *own_env(run), &out, &err, &stable, dir)) fatal(run, err);
  return out;
}

bool try_command_env(const Run& run, std::vector<std::string>* env, std::string* err, const std::string& dir) {
  std::vector<std::string> expanded;
  if (run.switches.expand_each) {
    std::shared_ptr<const Env> own = own_env(run);
    if (!expand_each_into(run, *own, &expanded, err, dir)) return false;
    *env = layered_env(*own, expanded);
    return true;
  }
  // Consecutive commands of a stage mostly see the same list and the same
  // environment of ours; when every entry's expansion depends on nothing
  // else, the last result is theirs too.
  ExpandState* state = run.expansion;
  std::string bash_path = search_path(run);
  if (state) {
    std::lock_guard<std::mutex> lock(state->mutex);
    const EnvCache& cache = state->cache;
    if (cache.valid && cache.stage == run.stage && cache.search_path == bash_path && cache.own == run.environment &&
        cache.list == run.env_list) {
      *env = cache.env;
      return true;
    }
  }
  std::shared_ptr<const Env> own = own_env(run);
  bool stable = false;
  if (!expand_fast_into(run, *own, &expanded, err, &stable, dir)) return false;
  *env = layered_env(*own, expanded);
  if (!state) return true;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (stable)
    state->cache = {true, run.stage, std::move(bash_path), run.environment, run.env_list, *env};
  else
    state->cache.valid = false;
  return true;
}

std::vector<std::string> command_env(const Run& run, const std::string& dir) {
  std::vector<std::string> env;
  std::string err;
  if (!try_command_env(run, &env, &err, dir)) fatal(run, err);
  return env;
}

std::string evalsh(const Run& run, const std::string& text) {
  // The environment a command gets: a source text that calls a tool from
  // PATH = $TOOLS:$PATH, or reads $PATH, sees what a build line would.
  Env env = env_entries(command_env(run));
  std::string out, err;
  // Plain words and references to plain values need no shell; anything else
  // is recipe text for a shell, which with the switch on runs in the sandbox.
  // (Only where the shell would have started: it fails on what exec refuses.)
  if (fast_possible({}, env, search_path(run))) {
    if (plain_words(text, &out)) return out;
    std::unordered_map<std::string_view, const EnvEntry*> by_name;
    for (const EnvEntry& e : env) by_name[e.name] = &e;
    auto sees = [&](std::string_view n) -> const EnvEntry* {
      auto it = by_name.find(n);
      return it == by_name.end() ? nullptr : it->second;
    };
    if (reference_words(text, sees, &out)) return out;
  }
  if (!echo_expand(run, text, env, search_path(run), run.switches.sandbox, &out, &err)) fatal(run, err);
  return out;
}

ExpandStep plan_expand_step(const std::vector<ExpandKind>& kinds, size_t from, bool in_place_works) {
  using K = ExpandKind;
  const size_t n = kinds.size();
  ExpandStep step;
  size_t i = from;
  while (i < n && kinds[i] == K::InProcess) ++i;
  step.next = n;
  if (i >= n) return step;
  if (kinds[i] == K::Alone) {
    step.entries = {i};
    step.alone = true;
    step.next = i + 1;
    return step;
  }
  // A batch of one kind ends where one of the other kind begins, and a new
  // shell costs more than a few subshells: entries that could run in place
  // take a subshell of the batch they are in unless at least kMinInPlace of
  // them come in a row; a batch that begins with them runs them in place
  // when they are that many or the list's last shell entries.
  constexpr size_t kMinInPlace = 3;
  // From k: the next Alone or Subshell entry, and the InPlace ones before it.
  std::vector<size_t> run_end(n + 1, n), run_count(n + 1, 0);
  for (size_t k = n; k-- > i;) {
    run_end[k] = (kinds[k] == K::Alone || kinds[k] == K::Subshell) ? k : run_end[k + 1];
    run_count[k] = kinds[k] == K::InPlace ? run_count[k + 1] + 1 : (kinds[k] == K::InProcess ? run_count[k + 1] : 0);
  }
  auto in_place_from = [&](size_t k) { return in_place_works && kinds[k] == K::InPlace && run_count[k] >= kMinInPlace; };
  // A batch runs either all of its entries in place or each in a subshell.
  step.in_place = in_place_works && kinds[i] == K::InPlace && (run_count[i] >= kMinInPlace || run_end[i] == n);
  step.entries = {i};
  size_t j = i + 1;
  for (; j < n && step.entries.size() < kMaxBatch; ++j) {
    if (kinds[j] == K::InProcess) continue;
    if (kinds[j] == K::Alone) break;
    if (step.in_place ? kinds[j] != K::InPlace : in_place_from(j)) break;
    step.entries.push_back(j);
  }
  step.next = j;
  return step;
}
