#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>

#include "log.h"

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
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (last[env_name(items[i])] == i) out.push_back(std::move(items[i]));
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
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/bash";
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(cand.c_str(), X_OK) == 0) return cand;
      *err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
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
  err = posix_spawn(pid, bash.c_str(), &fa, nullptr, argv.data(), envp.data());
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

}  // namespace

size_t processes_started() { return g_processes; }

std::vector<std::string> expand_env_each(Run& run) {
  std::vector<std::string> own = own_env();
  std::vector<std::string> out;
  out.reserve(run.env_list.size());
  for (size_t i = 0; i < run.env_list.size(); ++i) out.push_back(expand_entry(run, own, i));
  return out;
}

std::vector<std::string> command_env(Run& run) {
  std::vector<std::string> env = own_env();
  for (std::string& e : expand_env_each(run)) env.push_back(std::move(e));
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
