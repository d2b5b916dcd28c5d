#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "interrupt.h"
#include "terminal.h"
#include "text.h"

namespace {

// Children may be started and waited for from several threads at once.
std::mutex g_mutex;
std::vector<pid_t> g_running;

bool has_nul(const std::vector<std::string>& v) {
  return std::any_of(v.begin(), v.end(), [](const std::string& s) { return s.find('\0') != std::string::npos; });
}

// Drops the read ends and, on a failed start, the process id again.
void reset_child(Child* c) {
  c->pipes.clear();
  c->pid = -1;
}

}  // namespace

Child bash_child(const std::string& script, std::vector<std::string> env, const std::string& search_path) {
  Child c;
  c.argv = {"bash", "-c", script};
  c.env = std::move(env);
  c.search_path = search_path;
  return c;
}

std::string program_search_path(const std::optional<std::string>& path) {
  if (path) return *path;
  std::string dflt;
  size_t n = confstr(_CS_PATH, nullptr, 0);
  dflt.resize(n);
  if (n) confstr(_CS_PATH, dflt.data(), n);
  dflt.resize(strlen(dflt.c_str()));
  return dflt;
}

std::string trusted_search_path(const std::string& search_path, const std::vector<std::string>& trees) {
  std::string out;
  bool first = true;
  for (const std::string& dir : split_all(search_path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string real;
    bool inside = false;
    for (const std::string& tree : trees) {
      if (tree.empty()) continue;
      inside = inside || path_within(clean_path(dir), tree) ||
               (resolve_existing(dir, &real, nullptr) && path_within(real, tree));
    }
    if (inside) continue;
    out += (first ? "" : ":") + dir;
    first = false;
  }
  return out;
}

bool find_program(const std::string& search_path, const std::string& name, std::string* path, std::string* err) {
  if (name.find('/') != std::string::npos) {
    *path = name;
    return true;
  }
  int why = ENOENT;
  for (const std::string& dir : split_all(search_path, ":")) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(cand.c_str(), X_OK) == 0) {
        *path = std::move(cand);
        return true;
      }
      why = EACCES;
    }
  }
  if (err) *err = name + ": " + strerror(why);
  return false;
}

ChildStart start_child(Child* c, std::string* err) {
  reset_child(c);
  c->output.assign(c->fds.size(), "");
  // The pipes first: each Capture gets one, a Shared descriptor the write end
  // of the Capture before it.
  std::vector<UniqueFd> write_ends(c->fds.size());
  c->pipes.resize(c->fds.size());
  std::vector<int> src;  // per child descriptor from 1 on: ours, or -1 for the null device
  int last_capture = -1;
  for (size_t i = 0; i < c->fds.size(); ++i) {
    switch (c->fds[i].kind) {
      case ChildFd::Capture: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
          *err = strerror(errno);
          reset_child(c);
          return ChildStart::NoPipe;
        }
        c->pipes[i].reset(p[0]);
        write_ends[i].reset(p[1]);
        last_capture = p[1];
        src.push_back(p[1]);
        break;
      }
      case ChildFd::Shared: src.push_back(last_capture); break;
      case ChildFd::Given: src.push_back(c->fds[i].fd); break;
      case ChildFd::Null: src.push_back(-1); break;
    }
  }

  const std::string& name = c->argv.empty() ? std::string() : c->argv[0];
  std::string prog;
  if (!find_program(c->search_path, name, &prog, err)) {
    reset_child(c);
    return ChildStart::NotStarted;
  }
  // exec takes C strings: a NUL would cut the command or an entry short
  // without a word, so such a child is refused instead.
  if (has_nul(c->argv) || has_nul(c->env)) {
    *err = prog + (has_nul(c->env) ? ": NUL byte in an environment entry" : ": NUL byte in the command");
    reset_child(c);
    return ChildStart::NotStarted;
  }
  // The child's descriptors: 1 .. wired from `fds`, then the kept ones from
  // kKeptFdBase on; right after the wired ones when the descriptor limit
  // leaves no room up there for them and the lifted copies below.
  const int wired = static_cast<int>(src.size());
  const int kept = static_cast<int>(c->keep_fds.size());
  int kept_base = kKeptFdBase;
  struct rlimit rl;
  const rlim_t room = static_cast<rlim_t>(kKeptFdBase + 2 * kept + wired + 16);
  if (kept > 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < room)
    kept_base = wired + 1;
  std::vector<int> targets;
  for (int i = 1; i <= wired; ++i) targets.push_back(i);
  for (int k = 0; k < kept; ++k) targets.push_back(kept_base + k);
  src.insert(src.end(), c->keep_fds.begin(), c->keep_fds.end());
  for (int fd : c->pass_fds) {
    if (fd <= 0 || std::find(targets.begin(), targets.end(), fd) != targets.end()) continue;
    targets.push_back(fd);
    src.push_back(fd);
  }
  // One past the highest target; above the wired ones, 1 .. wired.
  const int above = targets.empty() ? 1 : *std::max_element(targets.begin(), targets.end()) + 1;
  // Every source is first lifted above all targets, so no dup2 of the child
  // overwrites a source still to be used, and none is its own target (dup2
  // onto itself would leave it close-on-exec). The lifted copies are
  // close-on-exec.
  std::vector<UniqueFd> lifted;
  for (int& fd : src) {
    if (fd < 0) continue;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, above);
    if (high < 0) {
      *err = prog + ": " + strerror(errno);
      reset_child(c);
      return ChildStart::NotStarted;
    }
    lifted.emplace_back(high);
    fd = high;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] < 0)
      posix_spawn_file_actions_addopen(&fa, targets[i], "/dev/null", O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&fa, src[i], targets[i]);
  }
  // Nothing else of ours, inherited without close-on-exec included.
  for (int fd = wired + 1; fd < above; ++fd)
    if (std::find(targets.begin(), targets.end(), fd) == targets.end()) posix_spawn_file_actions_addclose(&fa, fd);
  posix_spawn_file_actions_addclosefrom_np(&fa, above);
  // The program was found from our own directory.
  if (!c->dir.empty()) {
    if (prog[0] != '/') prog = current_dir() + "/" + prog;
    posix_spawn_file_actions_addchdir_np(&fa, c->dir.c_str());
  }

  std::vector<char*> argv;
  for (const std::string& a : c->argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(c->env.size() + 1);
  for (const std::string& v : c->env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  // Children start with no signal blocked and SIGPIPE at its default, so a
  // pipeline's writer ends when its reader does, whatever this process does.
  // Each leads a process group of its own, so that a signal can reach the
  // child with everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child lent the terminal gets the terminal signals back at their
  // defaults too, so that it stops and goes on as it would under a shell.
  const bool lend = c->foreground && terminal_can_lend();
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (lend) {
    sigaddset(&defaults, SIGTTIN);
    sigaddset(&defaults, SIGTTOU);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  int e;
  {
    // Registered before any interrupt can be handled, so none misses it.
    InterruptBlock block;
    e = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
    if (e == 0) interrupt_track(pid);
  }
  if (e == 0 && lend) c->has_terminal = terminal_lend(pid);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) {
    *err = prog + ": " + strerror(e);
    reset_child(c);
    return ChildStart::NotStarted;
  }
  c->pid = pid;
  if (c->started_count) ++*c->started_count;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_running.push_back(pid);
  return ChildStart::Started;
}

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when process `pid` ends; -1 when the
// system has none to give.
int process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whether `pid`, a child of ours, has ended (it is left to be waited for).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The suspend key stops the group that has the terminal, the command's; ruvd
// then stops too, with the terminal back, as its shell expects of a job. Once
// continued, it lends the terminal again (when it is in the foreground) and
// continues the command.
void follow_stop(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) != 0 || info.si_pid != pid ||
      info.si_code != CLD_STOPPED)
    return;
  terminal_take_back(pid);
  raise(SIGTSTP);
  if (!terminal_lend(pid)) ::kill(-pid, SIGCONT);
}

}  // namespace

void collect_outputs(const std::vector<Child*>& children, const ChildDataFn& on_data) {
  // A pipe of a child's output, or (fd == kEnd) the child's end.
  constexpr size_t kEnd = static_cast<size_t>(-1);
  struct Source {
    size_t child, fd;
  };
  std::vector<struct pollfd> pfds;
  std::vector<Source> sources;
  std::vector<size_t> open_pipes(children.size(), 0);
  for (size_t k = 0; k < children.size(); ++k)
    for (size_t i = 0; i < children[k]->pipes.size(); ++i)
      if (children[k]->pipes[i].get() >= 0) {
        pfds.push_back({children[k]->pipes[i].get(), POLLIN, 0});
        sources.push_back({k, i});
        ++open_pipes[k];
      }
  size_t open_count = pfds.size();
  // A process the command left behind may hold its pipe long after the
  // command has ended. So once a child has ended, what its pipes hold is
  // taken for a short grace, and then they are closed: output written later
  // is lost (the writer gets EPIPE). After an interrupt there is no grace,
  // so the run ends within the interrupt's own.
  std::vector<UniqueFd> ends(children.size());
  std::vector<std::optional<Clock::time_point>> deadline(children.size());
  bool polling_ends = false;  // some child without a descriptor for its end
  for (size_t k = 0; k < children.size(); ++k) {
    if (children[k]->pid <= 0 || open_pipes[k] == 0) continue;
    ends[k].reset(process_fd(children[k]->pid));
    if (ends[k].get() >= 0) {
      pfds.push_back({ends[k].get(), POLLIN, 0});
      sources.push_back({k, kEnd});
    } else {
      polling_ends = true;
    }
  }
  auto ended = [&](size_t k) {
    if (deadline[k]) return;
    deadline[k] = Clock::now() + (interrupt_signal() != 0 ? Clock::duration::zero() : kEndedChildGrace);
  };
  auto close_pipe = [&](size_t k) {
    Child* c = children[sources[k].child];
    pfds[k].fd = -1;
    --open_count;
    --open_pipes[sources[k].child];
    c->pipes[sources[k].fd].reset();
  };
  char buf[65536];
  // The `n` bytes read into buf from the pipe at `k`: to on_data, or kept in
  // the child's output.
  auto deliver = [&](size_t k, size_t n) {
    const Source& s = sources[k];
    if (on_data)
      on_data(s.child, s.fd, std::string_view(buf, n));
    else
      children[s.child]->output[s.fd].append(buf, n);
  };
  while (open_count > 0) {
    int timeout = -1;  // of the poll, in milliseconds; -1: none
    auto wake_within = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
    Clock::time_point now = Clock::now();
    for (size_t k = 0; k < children.size(); ++k) {
      if (!deadline[k] || open_pipes[k] == 0) continue;
      if (interrupt_signal() != 0) deadline[k] = std::min(*deadline[k], now);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline[k] - now).count();
      wake_within(static_cast<int>(std::max<long long>(left, 0)));
    }
    // A child lent the terminal is looked at for a stop (the suspend key).
    bool lent = std::any_of(children.begin(), children.end(), [](const Child* c) { return c->has_terminal; });
    if (polling_ends || lent) wake_within(100);
    int ready = poll(pfds.data(), pfds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    for (size_t k = 0; lent && k < children.size(); ++k)
      if (children[k]->has_terminal && !deadline[k]) follow_stop(children[k]->pid);
    now = Clock::now();
    if (polling_ends)
      for (size_t k = 0; k < children.size(); ++k)
        if (ends[k].get() < 0 && children[k]->pid > 0 && open_pipes[k] > 0 && !deadline[k] &&
            has_ended(children[k]->pid))
          ended(k);
    for (size_t k = 0; ready > 0 && k < pfds.size(); ++k) {
      if (pfds[k].fd < 0 || !(pfds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      if (sources[k].fd == kEnd) {
        ended(sources[k].child);
        pfds[k].fd = -1;
        continue;
      }
      ssize_t n = read(pfds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        close_pipe(k);
      else
        deliver(k, static_cast<size_t>(n));
    }
    // Past a grace: what the pipe holds at this moment is still taken (up
    // to 1 MiB, should a writer left behind keep filling it), so the
    // command's own last lines are never lost to a slow reader; then the
    // pipe is closed.
    for (size_t k = 0; k < pfds.size(); ++k) {
      if (pfds[k].fd < 0 || sources[k].fd == kEnd) continue;
      const std::optional<Clock::time_point>& due = deadline[sources[k].child];
      if (!due || *due > now) continue;
      for (size_t taken = 0; taken < (size_t{1} << 20);) {
        struct pollfd one = {pfds[k].fd, POLLIN, 0};
        if (poll(&one, 1, 0) <= 0 || !(one.revents & POLLIN)) break;
        ssize_t n = read(pfds[k].fd, buf, sizeof buf);
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
        deliver(k, static_cast<size_t>(n));
      }
      close_pipe(k);
    }
  }
}

bool run_child(Child* c, std::string* err, const ChildDataFn& on_data, ChildStart* started) {
  ChildStart start = start_child(c, err);
  if (started) *started = start;
  if (start != ChildStart::Started) return false;
  collect_outputs({c}, on_data);
  return finish_child(c, err);
}

bool finish_child(Child* c, std::string* err) {
  c->pipes.clear();
  if (c->pid < 0) {
    *err = "no child";
    return false;
  }
  int st = 0;
  pid_t pid = c->pid;
  bool waited = true;
  // The child is reaped only once its group is off the interrupt list, so a
  // signal is never passed on to a group id that another process took over.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Back while the group still exists, before anything else is started.
  if (c->has_terminal) terminal_take_back(pid);
  // The run is being stopped: what the command leaves in its group goes
  // with it. Such a process got the signal when the command did but may
  // not heed it (one that ignores SIGTERM, or a sandbox's first process,
  // which only SIGKILL reaches), and nothing would end it once ruvd has
  // gone, while it goes on writing into the trees. The unreaped child
  // keeps the group's id, so the kill reaches this group and no other.
  if (interrupt_signal() != 0) ::kill(-pid, SIGKILL);
  {
    InterruptBlock block;
    interrupt_untrack(pid);
    while (waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) {
        *err = strerror(errno);
        waited = false;
        break;
      }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running.erase(std::remove(g_running.begin(), g_running.end(), pid), g_running.end());
  }
  c->pid = -1;
  // With the terminal lent, the interrupt key reaches the command's group
  // alone. A command it ended stands for an interrupt of the whole run, as
  // the key would have been had ruvd kept the terminal.
  if (c->has_terminal && waited && WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) raise(SIGINT);
  c->has_terminal = false;
  if (!waited) return false;
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return true;
    *err = "exit status " + std::to_string(WEXITSTATUS(st));
  } else if (WIFSIGNALED(st)) {
    const char* name = strsignal(WTERMSIG(st));
    *err = "signal: " + lower_ascii(name ? name : "signal " + std::to_string(WTERMSIG(st)));
  } else {
    *err = "unknown wait status " + std::to_string(st);
  }
  return false;
}

std::vector<pid_t> running_children() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_running;
}

