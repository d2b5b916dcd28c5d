#include "runner.h"

#include <errno.h>
#include <fcntl.h>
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
#include <string_view>
#include <unordered_map>

#include "fs.h"
#include "log.h"
#include "text.h"

extern char** environ;

namespace {

size_t g_processes = 0;

constexpr size_t kLogBufSize = 4096;
constexpr size_t kReadBufSize = 4096;

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Keeps each name once, at the place of its last occurrence, with that value.
std::vector<std::string> last_wins(std::vector<std::string> items) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < items.size(); ++i) last[env_name(items[i])] = i;
  std::vector<bool> keep(items.size());
  for (const auto& [name, i] : last) keep[i] = true;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (keep[i]) out.push_back(std::move(items[i]));
  return out;
}

std::vector<std::string> own_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// bash through the program's own PATH, as execvp would find it. Empty on
// failure, with *err set to the errno to report.
std::string find_bash(int* err) {
  const char* p = getenv("PATH");
  std::string path;
  if (p) {
    path = p;
  } else {
    size_t n = confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    if (n) confstr(_CS_PATH, path.data(), n);
    path.resize(strlen(path.c_str()));
  }
  *err = ENOENT;
  for (const std::string& dir : split_all(path, ":")) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/bash";
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(cand.c_str(), X_OK) == 0) return cand;
      *err = EACCES;
    }
  }
  return "";
}

std::string start_error(const std::string& prog, int err) {
  return (prog.empty() ? std::string("bash") : prog) + ": " + strerror(err);
}

// Starts `bash -c script` with `env`, standard input from the null device,
// and fds[i] as descriptor i+1 (-1: the null device). Every other descriptor
// of ours stays out of the child. Returns 0 or the errno of the failure, with
// *errtext describing it.
int spawn_bash(const std::string& script, const std::vector<std::string>& env, const std::vector<int>& fds,
               pid_t* pid, std::string* errtext) {
  int err = 0;
  std::string bash = find_bash(&err);
  if (bash.empty()) {
    *errtext = start_error("", err);
    return err;
  }
  // exec takes C strings: a NUL would cut the script or an entry short
  // without a word, so such a command is refused instead.
  bool nul_env = std::any_of(env.begin(), env.end(),
                             [](const std::string& e) { return e.find('\0') != std::string::npos; });
  if (script.find('\0') != std::string::npos || nul_env) {
    *errtext = bash + (nul_env ? ": NUL byte in an environment entry" : ": NUL byte in the command");
    return EINVAL;
  }
  const int first_free = static_cast<int>(fds.size()) + 1;
  // A source below first_free could be overwritten by an earlier dup2 of the
  // child; lift it out of the way first.
  std::vector<int> src(fds), lifted;
  for (int& fd : src) {
    if (fd >= 0 && fd < first_free) {
      int high = fcntl(fd, F_DUPFD_CLOEXEC, first_free);
      if (high < 0) {
        err = errno;
        for (int l : lifted) close(l);
        *errtext = start_error(bash, err);
        return err;
      }
      lifted.push_back(high);
      fd = high;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  for (size_t i = 0; i < src.size(); ++i) {
    int target = static_cast<int>(i) + 1;
    if (src[i] < 0)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&fa, src[i], target);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, first_free);

  std::vector<char*> argv{const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Children start with no signal blocked and SIGPIPE at its default, so a
  // pipeline's writer ends when its reader does, whatever this process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  err = posix_spawn(pid, bash.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  for (int l : lifted) close(l);
  if (err != 0) {
    *errtext = start_error(bash, err);
    return err;
  }
  ++g_processes;
  return 0;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Waits for the child; "" when it exited with status 0, else the failure's
// text ("exit status N", "signal: NAME" or the wait error).
std::string wait_child(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return strerror(errno);
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const char* name = strsignal(WTERMSIG(st));
    return "signal: " + lower(name ? name : "signal " + std::to_string(WTERMSIG(st)));
  }
  return "unknown wait status " + std::to_string(st);
}

// A pipe whose ends are close-on-exec; aborts the run when none can be made.
void make_pipe(int p[2]) {
  if (pipe2(p, O_CLOEXEC) != 0) abort_run(strerror(errno));
}

// Reads `fd` to its end (or a read error) into *out.
void read_all(int fd, std::string* out) {
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
}

// One `bash -c "echo TEXT"` with the given environment. True on success with
// *out the output minus one trailing line feed; else *fail is the failure's text.
bool echo_expand(const std::string& text, const std::vector<std::string>& env, std::string* out,
                 std::string* fail) {
  int p[2];
  make_pipe(p);
  pid_t pid;
  // Standard error is the shell's complaint, which is never shown: the null
  // device takes it, so it can never fill up and block the child.
  int err = spawn_bash("echo " + text, env, {p[1], -1}, &pid, fail);
  close(p[1]);
  if (err != 0) {
    close(p[0]);
    return false;
  }
  out->clear();
  read_all(p[0], out);
  close(p[0]);
  *fail = wait_child(pid);
  if (!fail->empty()) return false;
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return true;
}

// The environment entry i's expansion sees: ours, then the raw entries
// without entry i and the later entries of its own name, so a reference to
// its own name reaches the earlier value rather than the raw text itself.
std::vector<std::string> entry_env(const std::vector<std::string>& own, const std::vector<std::string>& list,
                                   size_t i) {
  std::vector<std::string> env(own);
  std::string_view name = env_name(list[i]);
  for (size_t j = 0; j < list.size(); ++j)
    if (j < i || (j > i && env_name(list[j]) != name)) env.push_back(list[j]);
  return last_wins(std::move(env));
}

std::string expand_entry(Run& run, const std::vector<std::string>& own, size_t i) {
  std::string out, fail;
  if (!echo_expand(run.env_list[i], entry_env(own, run.env_list, i), &out, &fail)) fatal(run, fail);
  return out;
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
  write_all(1, *scratch);
  log->add(*scratch);
}

void stream_output(Run& run, int fd, pid_t pid) {
  if (run.log_fd >= 0) fdatasync(run.log_fd);
  LogBuffer log{run.log_fd, {}};
  log.buf.reserve(kLogBufSize);
  std::string pending, scratch;
  char buf[65536];
  size_t scan = 0;  // pending[0, scan) holds no line feed
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    while (true) {
      const void* lf = memchr(pending.data() + scan, '\n', pending.size() - scan);
      if (!lf) break;
      size_t end = static_cast<const char*>(lf) - pending.data();
      emit_line(std::string_view(pending).substr(start, end - start), &log, &scratch);
      start = scan = end + 1;
    }
    pending.erase(0, start);
    scan = pending.size();
  }
  if (!pending.empty()) emit_line(pending, &log, &scratch);
  std::string fail = wait_child(pid);
  log.flush();
  if (!fail.empty()) fatal(run, "Çalıştırma betik hatası:" + fail);
}

std::string capture_output(int fd, pid_t pid) {
  std::string result;
  char buf[kReadBufSize];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  size_t lf = result.rfind('\n');
  result.resize(lf == std::string::npos ? 0 : lf + 1);
  wait_child(pid);
  return result;
}

// ---- Faster expansion -----------------------------------------------------
//
// The reference path above starts one bash per entry. Most entries are plain
// words, which echo prints joined by single spaces; those are expanded here.
// The rest of one command's entries share one bash: each runs `eval` of its
// own `echo ENTRY` in a subshell of its own, with its own name set as the
// reference path's child would see it, and writes to a pipe of its own, so
// every output is recovered byte for byte. Whatever this cannot mimic
// exactly goes through the reference path.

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
      if (!shell_plain_byte(static_cast<unsigned char>(text[j]))) return false;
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

// Whether exec takes every shell the reference path would start for `list`:
// each one's environment is drawn from ours and the list (a name kept once),
// and its command is "echo ENTRY". The fast paths skip those shells, so they
// may only do so when none of them could have been refused; otherwise the
// reference path runs as a whole and fails where it fails.
bool exec_fits(const std::vector<std::string>& own, const std::vector<std::string>& list, const std::string& bash) {
  size_t bytes = bash.size() + sizeof("bash") + sizeof("-c") + 4 * sizeof(char*) + 4096;  // 4096: slack
  size_t longest = 0;
  for (const auto* v : {&own, &list}) {
    for (const std::string& e : *v) {
      if (e.size() + 1 > kMaxArgString) return false;
      bytes += e.size() + 1 + sizeof(char*);
    }
  }
  for (const std::string& e : list) longest = std::max(longest, e.size());
  if (longest + sizeof("echo ") > kMaxArgString) return false;
  return bytes + longest + sizeof("echo ") <= exec_room();
}

// Whether the program's environment and the list leave room for the fast paths.
bool fast_possible(const std::vector<std::string>& own, const std::vector<std::string>& list) {
  for (const auto* v : {&own, &list})
    for (const std::string& e : *v)
      if (shell_control_name(env_name(e))) return false;
  // The reference path refuses an entry with a NUL at the first shell whose
  // command or environment holds it: only it can tell which shell that is.
  for (const std::string& e : list)
    if (e.find('\0') != std::string::npos) return false;
  int err;
  std::string bash = find_bash(&err);
  return !bash.empty() && exec_fits(own, list, bash);
}

// For every entry, where the value its reference-path child has for the
// entry's own name comes from, so that finding it costs no search.
struct OwnNames {
  std::vector<size_t> prev;                               // the list's previous entry of the name, or npos
  std::unordered_map<std::string_view, size_t> own_last;  // our own environment's last entry of a name
  OwnNames(const std::vector<std::string>& own, const std::vector<std::string>& list) : prev(list.size()) {
    for (size_t i = 0; i < own.size(); ++i) own_last[env_name(own[i])] = i;
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, fresh] = last.try_emplace(env_name(list[i]), i);
      prev[i] = fresh ? std::string::npos : it->second;
      it->second = i;
    }
  }
};

// The subshell's first command for entry i: its own name as the reference
// path's child has it. False when a subshell cannot give it that.
bool own_name_setup(const std::vector<std::string>& own, const std::vector<std::string>& list,
                    const OwnNames& names, size_t i, std::string* setup) {
  const std::string& entry = list[i];
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return false;
  std::string_view name = std::string_view(entry).substr(0, eq);
  if (!valid_identifier(name) || startup_name(name) || introspects(entry)) return false;
  bool set = false;
  std::string_view value;
  auto take = [&](const std::string& e) {
    if (env_name(e) != name) return;
    set = e.size() > name.size();
    value = set ? std::string_view(e).substr(name.size() + 1) : std::string_view();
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

// Reads every fd to its end at once, so no writer blocks on a full pipe.
void read_all_of(const std::vector<int>& fds, std::vector<std::string>* outs) {
  outs->assign(fds.size(), "");
  std::vector<struct pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
  size_t open_count = fds.size();
  char buf[65536];
  while (open_count > 0) {
    if (poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t k = 0; k < pfds.size(); ++k) {
      if (pfds[k].fd < 0 || !(pfds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t n = read(pfds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pfds[k].fd = -1;
        --open_count;
      } else {
        (*outs)[k].append(buf, static_cast<size_t>(n));
      }
    }
  }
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
size_t run_batch(const std::vector<std::string>& env, const std::vector<const std::string*>& texts,
                 const std::vector<std::string>& setups, std::vector<std::string>* outs) {
  static const std::string kVar = "RUVD_BATCH_SCRIPT";
  const size_t m = texts.size();
  const std::string script_fd = std::to_string(3 + m);
  std::string script = "exec " + script_fd + "<&-; unset -v " + kVar + "\n";
  for (const std::string& e : env)
    if (e.size() > kVar.size() && e.compare(0, kVar.size() + 1, kVar + "=") == 0)
      script = "exec " + script_fd + "<&-; " + kVar + "=" + shell_quote(e.substr(kVar.size() + 1)) + "\n";
  for (size_t k = 0; k < m; ++k) {
    std::string fd = std::to_string(3 + k), num = std::to_string(k);
    script += "if ( exec";
    for (size_t j = k; j < m; ++j) script.append(" ").append(std::to_string(3 + j)).append(">&-");
    script += "; " + setups[k] + "; eval " + shell_quote("echo " + *texts[k]) + " ) >&" + fd;
    script += "; then echo '" + num + " 0'; else echo \"" + num + " $?\"; exit; fi; exec " + fd + ">&-\n";
  }
  // The reference path refuses a NUL; `read` would stop at it.
  if (script.find('\0') != std::string::npos) return 0;
  int mem = memfd_create("ruvd-expand", MFD_CLOEXEC);
  if (mem < 0) return 0;
  if (!write_all(mem, script) || lseek(mem, 0, SEEK_SET) != 0) {
    close(mem);
    return 0;
  }
  std::vector<int> rd, wr;  // [0] is the status pipe, [1 + k] entry k's output
  auto close_all = [&] {
    for (int fd : rd) close(fd);
    for (int fd : wr) close(fd);
  };
  for (size_t k = 0; k <= m; ++k) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      close_all();
      close(mem);
      return 0;
    }
    rd.push_back(p[0]);
    wr.push_back(p[1]);
  }
  std::vector<int> child_fds{wr[0], -1};
  child_fds.insert(child_fds.end(), wr.begin() + 1, wr.end());
  child_fds.push_back(mem);
  pid_t pid;
  std::string errtext;
  int err = spawn_bash("IFS= read -r -d '' -u " + script_fd + " " + kVar + "; eval \"$" + kVar + "\"", env,
                       child_fds, &pid, &errtext);
  close(mem);
  for (int fd : wr) close(fd);
  wr.clear();
  if (err != 0) {
    close_all();
    return 0;
  }
  std::vector<std::string> data;
  read_all_of(rd, &data);
  close_all();
  wait_child(pid);

  size_t done = 0;
  std::string_view status = data[0];
  while (done < m) {
    std::string want = std::to_string(done) + " 0\n";
    if (status.substr(0, want.size()) != want) break;
    status.remove_prefix(want.size());
    ++done;
  }
  outs->assign(data.begin() + 1, data.begin() + 1 + done);
  for (std::string& o : *outs)
    if (!o.empty() && o.back() == '\n') o.pop_back();
  return done;
}

}  // namespace

size_t processes_started() { return g_processes; }

std::vector<std::string> expand_env_each(Run& run) {
  std::vector<std::string> own = own_env();
  std::vector<std::string> out;
  out.reserve(run.env_list.size());
  for (size_t i = 0; i < run.env_list.size(); ++i) out.push_back(expand_entry(run, own, i));
  return out;
}

std::vector<std::string> expand_env_fast(Run& run) {
  const std::vector<std::string>& list = run.env_list;
  std::vector<std::string> own = own_env();
  if (list.empty() || !fast_possible(own, list)) return expand_env_each(run);
  const OwnNames names(own, list);
  std::vector<std::string> out(list.size());
  std::vector<std::string> batch_env;  // what evalsh gives every child: ours, then the raw list
  size_t i = 0;
  while (i < list.size()) {
    std::string setup;
    if (plain_words(list[i], &out[i])) {
      ++i;
      continue;
    }
    if (!own_name_setup(own, list, names, i, &setup)) {
      out[i] = expand_entry(run, own, i);
      ++i;
      continue;
    }
    // The entries from i up to the next one the batch cannot take.
    std::vector<size_t> idx{i};
    std::vector<const std::string*> texts{&list[i]};
    std::vector<std::string> setups{setup};
    size_t j = i + 1;
    for (; j < list.size() && idx.size() < kMaxBatch; ++j) {
      if (plain_words(list[j], &out[j])) continue;
      if (!own_name_setup(own, list, names, j, &setup)) break;
      idx.push_back(j);
      texts.push_back(&list[j]);
      setups.push_back(setup);
    }
    if (batch_env.empty()) {
      batch_env = own;
      batch_env.insert(batch_env.end(), list.begin(), list.end());
      batch_env = last_wins(std::move(batch_env));
    }
    std::vector<std::string> outs;
    size_t done = run_batch(batch_env, texts, setups, &outs);
    for (size_t k = 0; k < done; ++k) out[idx[k]] = std::move(outs[k]);
    if (done < idx.size()) {
      // Failed or not told apart: the reference path decides, with its own
      // fatal line on failure.
      out[idx[done]] = expand_entry(run, own, idx[done]);
      i = idx[done] + 1;
    } else {
      i = j;
    }
  }
  return out;
}

bool env_is(const char* name, std::string_view value) {
  const char* v = getenv(name);
  return v && value == v;
}

std::vector<std::string> command_env(Run& run) {
  std::vector<std::string> env = own_env();
  bool each = env_is("RUVD_EXPAND", "each");
  for (std::string& e : each ? expand_env_each(run) : expand_env_fast(run)) env.push_back(std::move(e));
  return last_wins(std::move(env));
}

std::string evalsh(Run& run, const std::string& text) {
  std::vector<std::string> env = own_env();
  env.insert(env.end(), run.env_list.begin(), run.env_list.end());
  std::string out, fail;
  if (!echo_expand(text, last_wins(std::move(env)), &out, &fail)) fatal(run, fail);
  return out;
}

std::string process_cmd(Run& run, const std::string& command, bool trace, bool stream, bool capture) {
  (void)capture;  // every call asks for one of the two; stream wins
  std::string script = trace ? "set -x;" + command : command;
  std::vector<std::string> env = command_env(run);
  int p[2];
  make_pipe(p);
  pid_t pid;
  std::string errtext;
  int err = spawn_bash(script, env, {p[1], p[1]}, &pid, &errtext);
  close(p[1]);
  if (err != 0) {
    close(p[0]);
    abort_run(errtext);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{p[0]};
  if (stream) {
    stream_output(run, p[0], pid);
    return "OK";
  }
  return capture_output(p[0], pid);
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
