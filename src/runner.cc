#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string_view>
#include <unordered_map>

#include "child.h"
#include "fs.h"
#include "interrupt.h"
#include "log.h"
#include "sandbox.h"
#include "sandbox_batch.h"
#include "text.h"

extern char** environ;

namespace {

// The trees as absolute, clean paths: where they really are and where the
// configuration says they are.
std::vector<std::string> tree_roots(const Run& run) {
  std::vector<std::string> roots{run.src_real, run.pkg_real};
  for (const std::string& dir : {run.src_dir, run.pkg_dir})
    if (!dir.empty() && dir[0] == '/') roots.push_back(clean_path(dir));
  return roots;
}

}  // namespace

std::string own_search_path(const Run& run) {
  return trusted_search_path(program_search_path(run.switches.path), tree_roots(run));
}

std::vector<std::string> own_command_env(const Run& run, std::vector<std::string> env) {
  // The last PATH is the one bash takes; without one, bash makes up a
  // default that ends in the working directory.
  auto it = std::find_if(env.rbegin(), env.rend(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
  std::string path = it == env.rend() ? program_search_path(std::nullopt) : it->substr(5);
  std::string entry = "PATH=" + trusted_search_path(path, tree_roots(run));
  if (it == env.rend())
    env.push_back(std::move(entry));
  else
    *it = std::move(entry);
  return env;
}

namespace {

constexpr size_t kLogBufSize = 4096;

using Env = std::vector<EnvEntry>;

// Keeps each name once, at the place of its last occurrence, with that value.
Env last_wins(Env items) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < items.size(); ++i) last[items[i].name] = i;
  std::vector<bool> keep(items.size());
  for (const auto& [name, i] : last) keep[i] = true;
  Env out;
  out.reserve(last.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (keep[i]) out.push_back(std::move(items[i]));
  return out;
}

// A child's environment: each entry as "NAME=value".
std::vector<std::string> env_texts(const Env& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const EnvEntry& e : env) out.push_back(e.text());
  return out;
}

// The program's own environment, each entry split once.
Env own_env() {
  Env env;
  for (char** e = environ; *e; ++e) env.push_back(env_entry(*e));
  return env;
}

// echo ends what it prints with a line feed, which the expansion drops.
void drop_line_feed(std::string* s) {
  if (!s->empty() && s->back() == '\n') s->pop_back();
}

// The sandbox of the package stages' tools: the run's, with the package
// tree alone writable and ruvd's own output temporaries readable.
SandboxPlan tools_plan(const Run& run) {
  SandboxPlan plan = *run.sandbox;
  plan.writable = {run.pkg_real};
  plan.readable.insert(plan.readable.end(), run.temp_files.begin(), run.temp_files.end());
  return plan;
}

// Puts the child `c` (bash, found on its search path) into the run's
// sandbox for recipe text and the trees' contents. False, with *fail the
// fatal line's text, when the sandbox could not be made: such a child never
// runs on the host instead.
//
// The package stages' tools get the package tree alone to write, and ruvd's
// own output temporaries in the work directory to read (`tools`).
bool sandboxed(const Run& run, Child* c, std::string* fail, bool tools = false) {
  if (!run.sandbox) {
    *fail = run.sandbox_failure.empty() ? "korumalı alan hazır değil" : run.sandbox_failure;
    return false;
  }
  // bwrap would look for the program on the child's PATH, which may be an
  // entry's raw text; ours finds it as it would without the sandbox.
  int err = 0;
  std::string prog = find_program(c->search_path, c->argv[0], &err);
  if (!prog.empty()) c->argv[0] = prog;
  if (!tools) {
    c->argv = sandbox_command(*run.sandbox, current_dir(), c->env, c->argv);
    return true;
  }
  c->argv = sandbox_command(tools_plan(run), current_dir(), c->env, c->argv);
  return true;
}

// One `bash -c "echo TEXT"` with the given environment. True on success with
// *out the output minus one trailing line feed; else *fail is the failure's
// text. A pipe that cannot be made aborts the run.
// With `confine` (recipe text) the shell runs in the run's sandbox.
bool echo_expand(const Run& run, const std::string& text, const Env& env, const std::string& search_path,
                 bool confine, std::string* out, std::string* fail) {
  // Standard error is the shell's complaint, which is never shown: the null
  // device takes it, so it can never fill up and block the child.
  Child c = bash_child("echo " + text, env_texts(env), search_path);
  if (confine && !sandboxed(run, &c, fail)) return false;
  ChildStart started = start_child(&c, fail);
  if (started == ChildStart::NoPipe) abort_run(*fail);
  if (started != ChildStart::Started) return false;
  collect_outputs({&c});
  if (!finish_child(&c, fail)) return false;
  *out = std::move(c.output[0]);
  drop_line_feed(out);
  return true;
}

// The environment entry i's expansion sees: ours, then the raw entries
// without entry i and the later entries of its own name, so a reference to
// its own name reaches the earlier value rather than the raw text itself.
Env entry_env(const Env& own, const Env& list, size_t i) {
  Env env(own);
  const std::string& name = list[i].name;
  for (size_t j = 0; j < list.size(); ++j)
    if (j < i || (j > i && list[j].name != name)) env.push_back(list[j]);
  return last_wins(std::move(env));
}

// Where bash is looked for.
std::string search_path(const Run& run) { return own_search_path(run); }

// Entry i through a shell of its own, in the sandbox when `confine`: true
// with *out its expansion, else *fail the failure's text.
bool expand_entry(const Run& run, const Env& own, size_t i, bool confine, std::string* out, std::string* fail) {
  return echo_expand(run, run.env_list[i].text(), entry_env(own, run.env_list, i), search_path(run), confine, out,
                     fail);
}

// Per entry, whether its shell must run in the sandbox: it holds or reads
// recipe text, and the switch is on.
std::vector<bool> confined_entries(const Run& run) {
  if (!run.switches.sandbox) return std::vector<bool>(run.env_list.size(), false);
  return recipe_text_entries(run.env_list);
}

// The run log's copy of a streamed run, written in blocks of kLogBufSize.
struct LogBuffer {
  int fd;
  std::string buf;
  void add(std::string_view s) {
    while (!s.empty()) {
      size_t take = std::min(kLogBufSize - buf.size(), s.size());
      buf.append(s.substr(0, take));
      s.remove_prefix(take);
      if (buf.size() == kLogBufSize) flush();
    }
  }
  void flush() {
    if (fd >= 0 && !buf.empty()) write_all(fd, buf);
    buf.clear();
  }
};

void emit_line(std::string_view line, LogBuffer* log, std::string* scratch) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  scratch->assign(line);
  scratch->push_back('\n');
  write_out(1, *scratch);
  log->add(*scratch);
}

// Cuts a command's output into lines for standard output and the run log.
struct LineSplitter {
  explicit LineSplitter(LogBuffer* l) : log(l) {}
  LogBuffer* log;
  std::string pending, scratch;
  size_t scan = 0;  // pending[0, scan) holds no line feed
  void feed(std::string_view data) {
    pending.append(data);
    size_t start = 0;
    while (true) {
      const void* lf = memchr(pending.data() + scan, '\n', pending.size() - scan);
      if (!lf) break;
      size_t end = static_cast<const char*>(lf) - pending.data();
      emit_line(std::string_view(pending).substr(start, end - start), log, &scratch);
      start = scan = end + 1;
    }
    pending.erase(0, start);
    scan = pending.size();
  }
  void finish() {
    if (!pending.empty()) emit_line(pending, log, &scratch);
    pending.clear();
    scan = 0;
  }
};

// What a command printed last, kept for telling what went wrong.
constexpr size_t kOutputTail = 64 * 1024;

void keep_tail(std::string* tail, std::string_view data) {
  if (!tail) return;
  tail->append(data);
  if (tail->size() > 2 * kOutputTail) tail->erase(0, tail->size() - kOutputTail);
}

// Reads the child's one output to its end, line by line to standard output
// and the run log (or, for work held back, into run.held in the same form),
// then waits for it. False with *fail the failure's text when it failed;
// *tail, when given, gets the end of what it printed.
bool stream_output_ok(const Run& run, Child* c, std::string* fail, std::string* tail) {
  if (run.held) {
    collect_outputs({c}, [&](size_t, size_t, std::string_view data) {
      c->output[0].append(data);
      keep_tail(tail, data);
    });
    bool ok = finish_child(c, fail);
    hold_output(run, c->output[0]);
    return ok;
  }
  if (run.log_fd >= 0) fdatasync(run.log_fd);
  LogBuffer log{run.log_fd, {}};
  log.buf.reserve(kLogBufSize);
  LineSplitter lines(&log);
  collect_outputs({c}, [&](size_t, size_t, std::string_view data) {
    lines.feed(data);
    keep_tail(tail, data);
  });
  lines.finish();
  bool ok = finish_child(c, fail);
  log.flush();
  return ok;
}

// The same, a failure ending the run.
void stream_output(const Run& run, Child* c) {
  std::string fail;
  if (!stream_output_ok(run, c, &fail, nullptr)) fatal(run, "Çalıştırma betik hatası:" + fail);
}

// What stream_output writes for a child whose output was read in full.
void write_output(const Run& run, std::string_view output) {
  if (run.held) {
    hold_output(run, output);
    return;
  }
  if (run.log_fd >= 0) fdatasync(run.log_fd);
  LogBuffer log{run.log_fd, {}};
  log.buf.reserve(kLogBufSize);
  LineSplitter lines(&log);
  lines.feed(output);
  lines.finish();
  log.flush();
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

constexpr size_t kMaxBatch = 64;             // output pipes per batch shell
constexpr size_t kMaxArgString = 32 * 4096;  // exec's limit on one string, its NUL included

// An entry made of plain words only: *out is what echo prints for it.
bool plain_words(std::string_view text, std::string* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    // A first word in "-" could be an option of echo.
    if (out->empty() && text[i] == '-') return false;
    size_t j = i;
    for (; j < text.size() && text[j] != ' ' && text[j] != '\t'; ++j)
      if (!shell_word_byte(static_cast<unsigned char>(text[j]), j == i)) return false;
    if (!out->empty()) out->push_back(' ');
    out->append(text.substr(i, j - i));
    i = j;
  }
  return true;
}

bool valid_identifier(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Names that change how bash starts, that it does not take from the
// environment as they are, or that it sets itself when they are missing.
bool startup_name(std::string_view n) {
  static const char* const kNames[] = {
      "CDPATH", "COLUMNS", "COMP_WORDBREAKS", "DIRSTACK", "ENV", "EPOCHREALTIME", "EPOCHSECONDS", "EUID",
      "FUNCNAME", "GLOBIGNORE", "GROUPS", "HISTCMD", "HISTFILE", "HISTFILESIZE", "HISTSIZE", "HOSTNAME",
      "HOSTTYPE", "IFS", "IGNOREEOF", "LANG", "LINENO", "LINES", "MACHTYPE", "MAIL", "MAILCHECK", "MAILPATH",
      "OLDPWD", "OPTARG", "OPTERR", "OPTIND", "OSTYPE", "PIPESTATUS", "POSIXLY_CORRECT", "PPID", "PS0", "PS1",
      "PS2", "PS3", "PS4", "PWD", "RANDOM", "SECONDS", "SHELL", "SHELLOPTS", "SHLVL", "SRANDOM", "TERM",
      "TIMEFORMAT", "TMOUT", "TMPDIR", "UID", "_",
  };

  if (n.rfind("BASH", 0) == 0 || n.rfind("LC_", 0) == 0) return true;
  for (const char* k : kNames)
    if (n == k) return true;
  return false;
}

// Entry texts that look at the shell's own state, which differs between a
// fresh shell and a subshell of the batch shell.
bool introspects(std::string_view text) {
  static const char* const kMarks[] = {
      "BASH", "LINENO", "FUNCNAME", "SECONDS", "HISTCMD", "PIPESTATUS", "$_",      "${_",     "${#_",
      "${!",  "caller", "set",      "declare", "typeset", "compgen",    "/proc/", "/dev/fd",
  };
  for (const char* m : kMarks)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

bool shell_control_name(std::string_view n) {
  return n == "BASH_ENV" || n == "ENV" || n == "SHELLOPTS" || n == "BASHOPTS" || n.rfind("BASH_FUNC_", 0) == 0;
}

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
  int err;
  std::string bash = find_program(search_path, "bash", &err);
  return !bash.empty() && exec_fits(own, list, bash);
}

// For every entry, where the values its per-entry child has come from, so
// that finding one costs no search.
struct OwnNames {
  std::vector<size_t> prev;                                // the list's previous entry of the name, or npos
  std::unordered_map<std::string_view, size_t> own_last;   // our own environment's last entry of a name
  std::unordered_map<std::string_view, size_t> list_last;  // the list's last entry of a name
  OwnNames(const Env& own, const Env& list) : prev(list.size()) {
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
const EnvEntry* entry_sees(const Env& own, const Env& list, const OwnNames& names, size_t i,
                           std::string_view name) {
  if (name == list[i].name) {
    if (names.prev[i] != std::string::npos) return &list[names.prev[i]];
  } else if (auto it = names.list_last.find(name); it != names.list_last.end()) {
    return &list[it->second];
  }
  auto it = names.own_last.find(name);
  return it == names.own_last.end() ? nullptr : &own[it->second];
}

bool identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An entry whose only non-plain parts are references $NAME or ${NAME} to
// values made of plain bytes and blanks: *out is what echo prints for it,
// the words after substitution and splitting on blanks, tabs and line feeds,
// joined by single spaces. A value reaches the shell raw, as the per-entry
// child's environment holds it; an unset name gives nothing.
// `sees(name)` is the entry that sets the name (null when none).
using SeesFn = std::function<const EnvEntry*(std::string_view)>;

bool reference_words(const std::string& text, const SeesFn& sees, std::string* out) {
  out->clear();
  std::string word;
  bool first = true;
  auto end_word = [&] {
    if (word.empty()) return true;
    if (first && word[0] == '-') return false;  // could be an option of echo
    if (!first) out->push_back(' ');
    out->append(word);
    word.clear();
    first = false;
    return true;
  };
  for (size_t p = 0; p < text.size();) {
    char c = text[p];
    if (c == ' ' || c == '\t') {
      if (!end_word()) return false;
      ++p;
      continue;
    }
    if (c != '$') {
      bool word_start = p == 0 || text[p - 1] == ' ' || text[p - 1] == '\t';
      if (!shell_word_byte(static_cast<unsigned char>(c), word_start)) return false;
      word.push_back(c);
      ++p;
      continue;
    }
    bool braced = p + 1 < text.size() && text[p + 1] == '{';
    size_t start = p + (braced ? 2 : 1), end = start;
    while (end < text.size() && identifier_byte(text[end])) ++end;
    std::string_view name = std::string_view(text).substr(start, end - start);
    if (!valid_identifier(name) || startup_name(name) || shell_control_name(name)) return false;
    if (braced) {
      if (end >= text.size() || text[end] != '}') return false;
      p = end + 1;
    } else {
      // Whether a byte above 127 continues a name depends on the locale.
      if (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) return false;
      p = end;
    }
    const EnvEntry* e = sees(name);
    if (!e || !e->has_value) {
      if (name == "PATH") return false;  // bash would make up a default
      continue;
    }
    for (char v : e->value) {
      if (v == ' ' || v == '\t' || v == '\n') {
        if (!end_word()) return false;
      } else if (shell_word_byte(static_cast<unsigned char>(v), false)) {  // a value is never a comment
        word.push_back(v);
      } else {
        return false;
      }
    }
  }
  return end_word();
}

// Whether the expansion of `text` depends on nothing but the text and the
// environment, so that the same environment gives it again: no command,
// subshell, arithmetic, glob, tilde or redirection, no special parameter,
// no name the shell sets itself, no substring offset (an arithmetic
// expression) and no transformation. Anything unsure counts as not.
bool depends_on_env_only(std::string_view text) {
  static constexpr std::string_view kNever = "()`*?[]~;&|<>!\n\r";
  bool braces = false;
  for (size_t p = 0; p < text.size(); ++p) {
    char c = text[p];
    if (kNever.find(c) != std::string_view::npos) return false;
    if (c != '$' || p + 1 >= text.size()) continue;
    char n = text[p + 1];
    if (n == ' ' || n == '\t' || n == '\'' || n == '"') continue;
    bool braced = n == '{';
    size_t start = p + (braced ? 2 : 1);
    if (braced && start < text.size() && text[start] == '#') ++start;
    size_t end = start;
    while (end < text.size() && identifier_byte(text[end])) ++end;
    std::string_view name = text.substr(start, end - start);
    if (!valid_identifier(name) || startup_name(name) || shell_control_name(name)) return false;
    if (braced) {
      braces = true;
      if (end < text.size() && text[end] == ':' &&
          (end + 1 >= text.size() || std::string_view("-=+?").find(text[end + 1]) == std::string_view::npos))
        return false;
    }
    p = end - 1;
  }
  return !(braces && text.find('@') != std::string_view::npos);
}

// The subshell's first command for entry i: its own name as the reference
// path's child has it. False when a subshell cannot give it that.
bool own_name_setup(const Env& own, const Env& list, const OwnNames& names, size_t i, std::string* setup) {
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
Child batch_child(const Env& env, const std::string& search_path, const std::string& script_fd) {
  return bash_child("IFS= read -r -d '' -u " + script_fd + " " + kBatchVar + "; eval \"$" + kBatchVar + "\"",
                    env_texts(env), search_path);
}

// `script` in a memory file, read from its start; -1 when none can be made,
// or when the script holds a NUL (the per-entry path refuses those, and
// `read` would stop at it).
UniqueFd script_file(const std::string& script) {
  if (script.find('\0') != std::string::npos) return UniqueFd();
  UniqueFd mem(memfd_create("ruvd-expand", MFD_CLOEXEC));
  if (mem.get() < 0 || !write_all(mem.get(), script) || lseek(mem.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return mem;
}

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
                 const std::vector<std::string>& setups, std::vector<std::string>* outs) {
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
  UniqueFd mem = script_file(script);
  if (mem.get() < 0) return 0;
  // Descriptor 1 is the status pipe, 3 + k entry k's output, 3 + m the script.
  Child c = batch_child(env, search_path, script_fd);
  c.fds.resize(2 + m, {ChildFd::Capture});
  c.fds.push_back({ChildFd::Given, mem.get()});
  std::string errtext;
  if (start_child(&c, &errtext) != ChildStart::Started) return 0;
  mem.reset();
  collect_outputs({&c});
  finish_child(&c, &errtext);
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

// A reference at text[*p] == '$': $NAME, ${NAME}, and ${NAME-word} or
// ${NAME:-word} with a plain word for an operator in `operators`. *p ends up
// past it.
bool scan_reference(std::string_view t, size_t* p, std::string_view operators) {
  size_t start = *p + 1;
  bool braced = start < t.size() && t[start] == '{';
  if (braced) ++start;
  size_t end = start;
  while (end < t.size() && identifier_byte(t[end])) ++end;
  std::string_view name = t.substr(start, end - start);
  if (!valid_identifier(name) || startup_name(name) || shell_control_name(name)) return false;
  if (!braced) {
    // Whether a byte above 127 continues a name depends on the locale.
    if (end < t.size() && static_cast<unsigned char>(t[end]) >= 0x80) return false;
    *p = end;
    return true;
  }
  if (end < t.size() && t[end] != '}') {
    if (t[end] == ':') ++end;
    if (end >= t.size() || operators.find(t[end]) == std::string_view::npos) return false;
    for (++end; end < t.size() && t[end] != '}'; ++end)
      if (!shell_plain_byte(static_cast<unsigned char>(t[end])) && t[end] != ' ' && t[end] != '\t') return false;
  }
  if (end >= t.size()) return false;
  *p = end + 1;
  return true;
}

// The body of a command substitution from t[*p] to its `close` (')' of
// "$(" or the closing backtick); *p ends up past it. Whatever the body does
// happens in the substitution's process; what matters here is only that its
// end is beyond doubt: no double quotes, backslashes, comments, parentheses,
// braces (but those of a reference), here-documents or `case` patterns.
bool scan_body(std::string_view t, size_t* p, char close) {
  while (*p < t.size()) {
    char c = t[*p];
    if (c == close) {
      ++*p;
      return true;
    }
    if (c == '\'') {
      size_t q = t.find('\'', *p + 1);
      if (q == std::string_view::npos) return false;
      std::string_view quoted = t.substr(*p + 1, q - *p - 1);
      if (quoted.find_first_of("`\n\r") != std::string_view::npos) return false;
      *p = q + 1;
    } else if (c == '$') {
      if (*p + 1 < t.size() && t[*p + 1] == '(') {
        if (*p + 2 < t.size() && t[*p + 2] == '(') return false;  // arithmetic
        *p += 2;
        if (!scan_body(t, p, ')')) return false;
      } else if (!scan_reference(t, p, "-+=?")) {
        return false;
      }
    } else if (c == '<' && *p + 1 < t.size() && t[*p + 1] == '<') {
      return false;
    } else if (c == ' ' || c == '\t' || shell_plain_byte(static_cast<unsigned char>(c)) ||
               std::string_view("|;&<>").find(c) != std::string_view::npos) {
      ++*p;
    } else {
      return false;
    }
  }
  return false;
}

// Whether the text of an entry, outside its command substitutions, is only
// plain words and references $NAME, ${NAME}, ${NAME-word} or ${NAME+word}.
bool runs_in_place(std::string_view t) {
  if (t.find('\\') != std::string_view::npos || t.find("case") != std::string_view::npos) return false;
  size_t p = 0;
  while (p < t.size()) {
    char c = t[p];
    bool word_start = p == 0 || t[p - 1] == ' ' || t[p - 1] == '\t';
    if (c == ' ' || c == '\t' || shell_word_byte(static_cast<unsigned char>(c), word_start)) {
      ++p;
    } else if (c == '`') {
      ++p;
      if (!scan_body(t, &p, '`')) return false;
    } else if (c == '$' && p + 1 < t.size() && t[p + 1] == '(') {
      if (p + 2 < t.size() && t[p + 2] == '(') return false;  // arithmetic
      p += 2;
      if (!scan_body(t, &p, ')')) return false;
    } else if (c != '$' || !scan_reference(t, &p, "-+")) {  // a default or alternative only reads
      return false;
    }
  }
  return true;
}

// Puts `name` back as the batch shell had it from `env`, after an entry ran
// with its own setup.
std::string restore_name(const Env& env, const std::string& name) {
  const EnvEntry* last = nullptr;
  for (const EnvEntry& e : env)
    if (e.name == name) last = &e;
  if (last && last->has_value) return "export " + name + "=" + shell_quote(last->value);
  return "unset -v " + name;
}

// Whether the batch shells could open our memory files; once they could
// not, entries keep their subshells.
std::atomic<bool> g_in_place_works{true};

constexpr size_t kInPlaceUnusable = static_cast<size_t>(-1);

// The whole of a memory file the shell wrote through a descriptor of its own.
bool read_mem(int fd, std::string* out) {
  int err = 0;
  return read_fd(fd, out, &err);
}

// run_batch for entries that run in place (see runs_in_place). Returns
// kInPlaceUnusable when the shell could not open our files.
size_t run_batch_in_place(const Env& env, const std::string& search_path, const std::vector<std::string>& texts,
                          const std::vector<std::string>& setups, const std::vector<std::string>& names,
                          std::vector<std::string>* outs) {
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
  UniqueFd mem = script_file(script);
  if (mem.get() < 0) return 0;
  // Descriptors 1 and 2 the null device, 3 the script.
  Child c = batch_child(env, search_path, "3");
  c.fds = {{ChildFd::Null}, {ChildFd::Null}, {ChildFd::Given, mem.get()}};
  std::string errtext;
  if (start_child(&c, &errtext) != ChildStart::Started) return 0;
  mem.reset();
  finish_child(&c, &errtext);

  std::string st;
  if (!read_mem(files[m].get(), &st)) return 0;
  std::string_view rest = st;
  if (rest.substr(0, 2) != "r\n") return kInPlaceUnusable;
  rest.remove_prefix(2);
  size_t done = entries_done(rest, m);
  outs->assign(done, "");
  for (size_t k = 0; k < done; ++k) {
    if (!read_mem(files[k].get(), &(*outs)[k])) return k;
    drop_line_feed(&(*outs)[k]);
  }
  return done;
}

// The per-entry path: true with *out the expansions, else *fail the first
// failure's text.
bool expand_each_into(const Run& run, const Env& own, std::vector<std::string>* out, std::string* fail) {
  out->assign(run.env_list.size(), "");
  const std::vector<bool> confine = confined_entries(run);
  for (size_t i = 0; i < run.env_list.size(); ++i)
    if (!expand_entry(run, own, i, confine[i], &(*out)[i], fail)) return false;
  return true;
}

// The faster path, with the per-entry path's results and failures. *stable
// tells whether every entry's expansion depends only on its text and the
// environment.
bool expand_fast_into(const Run& run, const Env& own, std::vector<std::string>* result, std::string* fail,
                      bool* stable) {
  const Env& list = run.env_list;
  *stable = false;
  if (list.empty() || !fast_possible(own, list, search_path(run))) return expand_each_into(run, own, result, fail);
  *stable = true;
  const OwnNames names(own, list);
  std::vector<std::string>& out = *result;
  out.assign(list.size(), "");
  // Whether entry k is expanded here, without a shell.
  auto in_process = [&](size_t k) {
    return plain_words(list[k].text(), &out[k]) ||
           reference_words(list[k].text(), [&](std::string_view n) { return entry_sees(own, list, names, k, n); },
                           &out[k]);
  };
  // What each entry needs: expanded here, a shell of its own, or a place
  // in a batch shell, in a subshell or in place.
  enum Kind { InProcess, Alone, Subshell, InPlace };
  const size_t n = list.size();
  std::vector<Kind> kind(n);
  std::vector<std::string> setups(n);
  // Recipe text gets a sandboxed shell of its own, never a place in a
  // batch shell of the machine's.
  const std::vector<bool> confine = confined_entries(run);
  for (size_t k = 0; k < n; ++k) {
    if (in_process(k)) {
      kind[k] = InProcess;
      continue;
    }
    if (!depends_on_env_only(list[k].text())) *stable = false;
    if (confine[k] || !own_name_setup(own, list, names, k, &setups[k]))
      kind[k] = Alone;
    else
      kind[k] = g_in_place_works.load() && runs_in_place(list[k].text()) ? InPlace : Subshell;
  }
  // A batch of one kind ends where one of the other kind begins, and a new
  // shell costs more than a few subshells: entries that could run in place
  // take a subshell of the batch they are in unless at least kMinInPlace of
  // them come in a row; a batch that begins with them runs them in place
  // when they are that many or the list's last shell entries.
  constexpr size_t kMinInPlace = 3;
  std::vector<size_t> run_end(n + 1, n), run_count(n + 1, 0);  // from k: the next other shell entry, in-place ones before it
  for (size_t k = n; k-- > 0;) {
    run_end[k] = (kind[k] == Alone || kind[k] == Subshell) ? k : run_end[k + 1];
    run_count[k] = kind[k] == InPlace ? run_count[k + 1] + 1 : (kind[k] == InProcess ? run_count[k + 1] : 0);
  }
  auto worth_in_place = [&](size_t k) {
    return kind[k] == InPlace && (run_count[k] >= kMinInPlace || run_end[k] == n);
  };
  Env batch_env;  // what evalsh gives every child: ours, then the raw list
  size_t i = 0;
  while (i < n) {
    if (kind[i] == InProcess) {
      ++i;
      continue;
    }
    if (kind[i] == Alone) {
      if (!expand_entry(run, own, i, confine[i], &out[i], fail)) return false;
      ++i;
      continue;
    }
    // The entries from i up to the next one the batch cannot take: a batch
    // runs either all of its entries in place or each in a subshell.
    const bool place = g_in_place_works.load() && worth_in_place(i);
    std::vector<size_t> idx{i};
    std::vector<std::string> texts{list[i].text()};
    std::vector<std::string> batch_setups{setups[i]};
    std::vector<std::string> batch_names{list[i].name};
    size_t j = i + 1;
    for (; j < n && idx.size() < kMaxBatch; ++j) {
      if (kind[j] == InProcess) continue;
      if (kind[j] == Alone) break;
      if (place ? kind[j] != InPlace : (g_in_place_works.load() && kind[j] == InPlace && run_count[j] >= kMinInPlace))
        break;
      idx.push_back(j);
      texts.push_back(list[j].text());
      batch_setups.push_back(setups[j]);
      batch_names.push_back(list[j].name);
    }
    if (batch_env.empty()) {
      batch_env = own;
      batch_env.insert(batch_env.end(), list.begin(), list.end());
      batch_env = last_wins(std::move(batch_env));
    }
    std::vector<std::string> outs;
    size_t done = place ? run_batch_in_place(batch_env, search_path(run), texts, batch_setups, batch_names, &outs)
                        : run_batch(batch_env, search_path(run), texts, batch_setups, &outs);
    if (done == kInPlaceUnusable) {
      g_in_place_works = false;  // the same entries again, each in a subshell
      continue;
    }
    for (size_t k = 0; k < done; ++k) out[idx[k]] = std::move(outs[k]);
    if (done < idx.size()) {
      // Failed or not told apart: the per-entry path decides, with its own
      // failure.
      if (!expand_entry(run, own, idx[done], false, &out[idx[done]], fail)) return false;
      i = idx[done] + 1;
    } else {
      i = j;
    }
  }
  return true;
}

// Our own environment and the expanded entries, the last occurrence of a
// name winning at its place.
std::vector<std::string> layered_env(Env own, const std::vector<std::string>& expanded) {
  for (const std::string& e : expanded) own.push_back(env_entry(e));
  return env_texts(last_wins(std::move(own)));
}

}  // namespace

std::vector<std::string> expand_env_each(const Run& run) {
  std::vector<std::string> out;
  std::string fail;
  if (!expand_each_into(run, own_env(), &out, &fail)) fatal(run, fail);
  return out;
}

std::vector<std::string> expand_env_fast(const Run& run) {
  std::vector<std::string> out;
  std::string fail;
  bool stable;
  if (!expand_fast_into(run, own_env(), &out, &fail, &stable)) fatal(run, fail);
  return out;
}

bool try_command_env(const Run& run, std::vector<std::string>* env, std::string* fail) {
  Env own = own_env();
  std::vector<std::string> expanded;
  if (run.switches.expand_each) {
    if (!expand_each_into(run, own, &expanded, fail)) return false;
    *env = layered_env(std::move(own), expanded);
    return true;
  }
  // Consecutive commands of a stage mostly see the same list and the same
  // environment of ours; when every entry's expansion depends on nothing
  // else, the last result is theirs too.
  // Commands run side by side expand from threads of their own.
  static std::mutex cache_mutex;
  EnvCache& cache = run.env_cache;
  std::vector<std::string> own_texts = env_texts(own);
  std::string bash_path = search_path(run);
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (cache.valid && cache.stage == run.stage && cache.search_path == bash_path && cache.own == own_texts &&
        cache.list == run.env_list) {
      *env = cache.env;
      return true;
    }
  }
  bool stable = false;
  if (!expand_fast_into(run, own, &expanded, fail, &stable)) return false;
  *env = layered_env(std::move(own), expanded);
  std::lock_guard<std::mutex> lock(cache_mutex);
  if (stable)
    cache = {true, run.stage, std::move(bash_path), std::move(own_texts), run.env_list, *env};
  else
    cache.valid = false;
  return true;
}

std::vector<std::string> command_env(const Run& run) {
  std::vector<std::string> env;
  std::string fail;
  if (!try_command_env(run, &env, &fail)) fatal(run, fail);
  return env;
}

std::string evalsh(const Run& run, const std::string& text) {
  // The environment a command gets: a source text that calls a tool from
  // PATH = $TOOLS:$PATH, or reads $PATH, sees what a build line would.
  Env env = env_entries(command_env(run));
  std::string out, fail;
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
  if (!echo_expand(run, text, env, search_path(run), run.switches.sandbox, &out, &fail)) fatal(run, fail);
  return out;
}

namespace {

// Where a command runs: Own, ruvd's own command, on the host but in the
// sandbox during the package stages (with the switch on), since it reads
// what the scripts made; Script, a recipe script, in the sandbox with the
// switch on; Host, ruvd's own command on what it made itself, on the host.
enum class Where { Own, Script, Host };

// `command` through bash with `env`, standard output and standard error on
// one pipe. A `confined` command (a recipe script) runs in the sandbox when
// the switch is on.
// Whether exec takes `bash -c TEXT` with `env`: TEXT is one string, and the
// strings and their pointers must fit the room exec gives them (the 4096
// and PATH_MAX: slack for the program's path and a sandbox's arguments).
bool command_fits(const std::string& text, const std::vector<std::string>& env) {
  if (text.size() + 1 > kMaxArgString) return false;
  size_t bytes = text.size() + 1 + sizeof("bash") + sizeof("-c") + 4 * sizeof(char*) + 4096 + PATH_MAX;
  for (const std::string& e : env) bytes += e.size() + 1 + sizeof(char*);
  return bytes <= exec_room();
}

ChildStart start_command_with(const Run& run, const std::string& command, bool trace, Where where,
                              std::vector<std::string> env, Child* c, std::string* err,
                              const std::vector<int>& extra_fds = {}, bool foreground = false) {
  const std::string text = trace ? "set -x;" + command : command;
  const bool confined = where == Where::Script;
  const bool in_sandbox = run.switches.sandbox && (confined || (where == Where::Own && run.confine_tools));
  // Only the recipe's scripts look for programs on the PATH as written.
  if (!confined) env = own_command_env(run, std::move(env));
  const bool fits = command_fits(text, env);
  *c = bash_child(text, std::move(env), search_path(run));
  c->foreground = foreground;
  c->fds = {{ChildFd::Capture}, {ChildFd::Shared}};
  for (int fd : extra_fds) c->fds.push_back({ChildFd::Given, fd});  // at 3, 4, ...
  // Commands hold the tree locks too: a script left running by a killed run
  // keeps the next run off the trees it is still writing into. A sandbox
  // gets none (nothing in it outlives it), so nothing in it can unlock them.
  if (!in_sandbox) c->keep_fds = run.lock_fds;
  c->pass_fds = run.jobserver_fds;
  // A script longer than exec takes as an argument (a recipe of thousands
  // of lines) is read by bash from a memory file on the descriptor after the
  // wired ones. Its first line closes that descriptor before the script's
  // own first command, so the commands never see it and the line numbers
  // stay the script's.
  UniqueFd script;
  if (!fits) {
    const std::string fd = std::to_string(c->fds.size() + 1);
    script = script_file("exec " + fd + "<&-;" + text);
    if (script.get() >= 0) {
      c->argv = {"bash", "/dev/fd/" + fd};
      c->fds.push_back({ChildFd::Given, script.get()});
    }
  }
  if (confined && in_sandbox) {
    if (!run.sandbox) fatal(run, run.sandbox_failure.empty() ? "korumalı alan hazır değil" : run.sandbox_failure);
    // bwrap looks for bash on the commands' own PATH.
    c->argv = sandbox_command(*run.sandbox, current_dir(), c->env, c->argv);
  } else if (in_sandbox) {
    std::string fail;
    if (!sandboxed(run, c, &fail, true)) fatal(run, fail);
  }
  return start_child(c, err);  // the child has its own copy of `script`
}

// `command` through bash with the commands' environment; a child that cannot
// be started aborts the run.
Child start_command(const Run& run, const std::string& command, bool trace, Where where = Where::Own,
                    const std::vector<int>& extra_fds = {}) {
  check_interrupt(run);
  Child c;
  std::string err;
  // Run on its own, the command may read the terminal (a prompt).
  if (start_command_with(run, command, trace, where, command_env(run), &c, &err, extra_fds, true) !=
      ChildStart::Started)
    abort_run(err);
  return c;
}

// One of the commands run side by side.
struct Job {
  enum class End { None, Fatal, Abort, Exit };  // how it ends the run before it ran
  Child child;
  bool ended = false;
  bool ok = false;
  std::string fail;  // the command's failure, or what ends the run
  End end = End::None;
  int exit_status = 0;
};

// Expands the environment of a job and runs its command to its end; nothing
// is written, everything is kept in the job.
void run_job(const Run& run, const std::string& command, bool trace, Job* j) {
  try {
    std::vector<std::string> env;
    if (!try_command_env(run, &env, &j->fail)) {
      j->end = Job::End::Fatal;
    } else if (start_command_with(run, command, trace, Where::Own, std::move(env), &j->child, &j->fail) !=
               ChildStart::Started) {
      j->end = Job::End::Abort;
    } else {
      collect_outputs({&j->child});
      j->ok = finish_child(&j->child, &j->fail);
    }
  } catch (const RunExit& e) {  // an abort deep in the expansion, already reported
    j->end = Job::End::Exit;
    j->exit_status = e.status;
  }
}

// Runs `commands` up to run.switches.jobs at a time, each with its own
// environment expanded as start_command expands it, on threads of their own,
// and hands them to `emit` in list order, each once it and all before it
// have ended. The run then ends where the one-at-a-time path ends it: at the
// first command in list order that fails (when `failure_ends`), whose
// environment cannot be expanded, or that cannot be started, after the
// commands before it were emitted; a later command still running is waited
// for, and nothing of it is emitted.
// run_side_by_side for the package stages' tools with the sandbox on: the
// environments are expanded side by side as there, then the commands run in
// one sandbox, and are emitted, and end the run, as there.
void side_by_side_in_one_sandbox(const Run& run, const std::vector<std::string>& commands, bool trace,
                                 bool failure_ends, const std::function<void(size_t, Job&)>& emit) {
  check_interrupt(run);
  const size_t n = commands.size();
  std::vector<Job> jobs(n);
  std::vector<BatchCommand> batch(n);
  std::atomic<size_t> next{0};
  auto expand = [&] {
    for (size_t k; (k = next++) < n;) {
      try {
        std::vector<std::string> env;
        if (!try_command_env(run, &env, &jobs[k].fail)) {
          jobs[k].end = Job::End::Fatal;
          continue;
        }
        batch[k] = {trace ? "set -x;" + commands[k] : commands[k], own_command_env(run, std::move(env))};
      } catch (const RunExit& e) {
        jobs[k].end = Job::End::Exit;
        jobs[k].exit_status = e.status;
      }
    }
  };
  {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < std::min(n, run.switches.jobs); ++t) pool.emplace_back(expand);
    for (std::thread& t : pool) t.join();
  }
  // Only the commands before the first that cannot run.
  size_t first_end = 0;
  while (first_end < n && jobs[first_end].end == Job::End::None) ++first_end;
  batch.resize(first_end);
  int err_no = 0;
  std::string bash = find_program(search_path(run), "bash", &err_no);
  if (bash.empty()) abort_run("bash: " + std::string(strerror(err_no)));
  std::vector<BatchResult> results;
  std::string err;
  if (!run_sandboxed_batch(tools_plan(run), search_path(run), bash, current_dir(), batch, run.switches.jobs, &results,
                           &err))
    abort_run(err);
  for (size_t k = 0; k < n; ++k) {
    Job& j = jobs[k];
    switch (j.end) {
      case Job::End::Fatal: fatal(run, j.fail);
      case Job::End::Abort: abort_run(j.fail);
      case Job::End::Exit: throw RunExit{j.exit_status};
      case Job::End::None: break;
    }
    if (!results[k].ran) break;  // stopped: interrupted
    j.ok = results[k].ok;
    j.fail = results[k].fail;
    j.child.output = {std::move(results[k].output)};
    emit(k, j);
    if (!j.ok && failure_ends) fatal(run, "Çalıştırma betik hatası:" + j.fail);
  }
  check_interrupt(run);
}

void run_side_by_side(const Run& run, const std::vector<std::string>& commands, bool trace, bool failure_ends,
                      const std::function<void(size_t, Job&)>& emit) {
  // One sandbox for them all, rather than one each.
  if (run.switches.sandbox && run.confine_tools && run.sandbox && commands.size() > 1)
    return side_by_side_in_one_sandbox(run, commands, trace, failure_ends, emit);
  const size_t n = commands.size();
  std::vector<Job> jobs(n);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;    // the next job to take
  bool stop = false;  // take no more
  auto worker = [&] {
    while (true) {
      size_t k;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || next >= n || interrupt_signal() != 0) return;
        k = next++;
      }
      Job result;
      run_job(run, commands[k], trace, &result);
      {
        std::lock_guard<std::mutex> lock(mutex);
        jobs[k] = std::move(result);
        jobs[k].ended = true;
        if (jobs[k].end != Job::End::None) stop = true;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  // Every thread is waited for, however the run ends.
  struct Joiner {
    std::vector<std::thread>* pool;
    std::mutex* mutex;
    bool* stop;
    void operator()() {
      {
        std::lock_guard<std::mutex> lock(*mutex);
        *stop = true;
      }
      for (std::thread& t : *pool) t.join();
      pool->clear();
    }
    ~Joiner() { (*this)(); }
  } join_all{&pool, &mutex, &stop};
  for (size_t t = 0; t < std::min(n, run.switches.jobs); ++t) pool.emplace_back(worker);

  for (size_t k = 0; k < n; ++k) {
    Job j;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // An interrupt is noticed by polling: the handler cannot wake us.
      while (!jobs[k].ended && !(k >= next && (stop || interrupt_signal() != 0)))
        changed.wait_for(lock, std::chrono::milliseconds(50));
      if (!jobs[k].ended) break;  // never taken: interrupted
      j = std::move(jobs[k]);
    }
    switch (j.end) {
      case Job::End::Fatal: join_all(); fatal(run, j.fail);
      case Job::End::Abort: join_all(); abort_run(j.fail);
      case Job::End::Exit: join_all(); throw RunExit{j.exit_status};
      case Job::End::None: break;
    }
    emit(k, j);
    if (!j.ok && failure_ends) {
      join_all();
      fatal(run, "Çalıştırma betik hatası:" + j.fail);
    }
    if (interrupt_signal() != 0) break;
  }
  join_all();
  check_interrupt(run);
}

std::string complete_lines(std::string text) {
  size_t lf = text.rfind('\n');
  text.resize(lf == std::string::npos ? 0 : lf + 1);
  return text;
}

}  // namespace

void run_streamed_all(const Run& run, const std::vector<std::string>& commands,
                      const std::function<void(size_t)>& before) {
  if (run.switches.jobs <= 1) {
    for (size_t k = 0; k < commands.size(); ++k) {
      if (before) before(k);
      run_streamed(run, commands[k]);
    }
    return;
  }
  run_side_by_side(run, commands, true, true, [&](size_t k, Job& j) {
    if (before) before(k);
    write_output(run, j.child.output[0]);
  });
}

std::vector<std::string> run_captured_all(const Run& run, const std::vector<std::string>& commands) {
  std::vector<std::string> outs;
  if (run.switches.jobs <= 1) {
    for (const std::string& c : commands) outs.push_back(run_captured(run, c));
    return outs;
  }
  run_side_by_side(run, commands, false, false,
                   [&](size_t, Job& j) { outs.push_back(complete_lines(std::move(j.child.output[0]))); });
  return outs;
}

void run_streamed(const Run& run, const std::string& command, bool trace) {
  Child c = start_command(run, command, trace);
  stream_output(run, &c);
  check_interrupt(run);
}

bool run_streamed_ok(const Run& run, const std::string& command, std::string* fail, std::string* output) {
  Child c = start_command(run, command, true);
  bool ok = stream_output_ok(run, &c, fail, output);
  check_interrupt(run);
  return ok;
}

void run_streamed_with(const Run& run, const std::string& command, const std::vector<int>& fds) {
  Child c = start_command(run, command, true, Where::Own, fds);
  stream_output(run, &c);
  check_interrupt(run);
}

void run_streamed_host(const Run& run, const std::string& command) {
  Child c = start_command(run, command, true, Where::Host);
  stream_output(run, &c);
  check_interrupt(run);
}

void run_script(const Run& run, const std::string& script) {
  // Strict mode: the first failing line (or part of a pipeline) ends the
  // script with its status, which ends the run.
  Child c = start_command(run, run.switches.strict ? "set -e -o pipefail\n" + script : script, true, Where::Script);
  stream_output(run, &c);
  check_interrupt(run);
}

std::string run_captured(const Run& run, const std::string& command, bool trace, const std::vector<int>& fds) {
  Child c = start_command(run, command, trace, Where::Own, fds);
  collect_outputs({&c});
  std::string err;
  finish_child(&c, &err);  // what was printed is the answer, whatever the status
  check_interrupt(run);
  return complete_lines(std::move(c.output[0]));
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_path(const std::string& path) {
  return shell_quote(!path.empty() && path[0] == '-' ? "./" + path : path);
}

bool shell_plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         (c != 0 && strchr("_/.,:=+@%-", c) != nullptr);
}

bool shell_word_byte(unsigned char c, bool word_start) { return shell_plain_byte(c) || (c == '#' && !word_start); }
