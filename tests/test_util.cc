/*
 * Gives the tests scratch directories, text files, child processes with captured output, and
 * snapshots of this process's descriptors and environment. External commands go through run_proc,
 * which collects both output streams and a status; sh builds on it and turns a non-zero status
 * into a test failure. In-process code goes through run_stage, which points descriptors 1 and 2 at
 * temporary files with CaptureFd and gets the text back through read_text.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <sstream>

#include <gtest/gtest.h>

#include "fs.h"
#include "log.h"

extern char** environ;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ruvd-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it gets a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) abort();
  path = buf.data();
}

TempDir::~TempDir() {
  // Make everything removable again (tests create unreadable directories).
  std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

void write_text(const std::string& path, const std::string& data) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash), 0777);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ProcResult run_proc(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& env_extra) {
  ProcResult r;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  // An extra entry first drops inherited ones of the same name, so "A=2" replaces "A=1". Matching
  // up to and including the '=' keeps "AB=1" when the name is "A".
  for (const auto& x : env_extra) {
    std::string name = x.substr(0, x.find('='));
    for (auto it = env.begin(); it != env.end();) {
      if (it->compare(0, name.size() + 1, name + "=") == 0)
        it = env.erase(it);
      else
        ++it;
    }
    if (x.find('=') != std::string::npos) env.push_back(x);
  }
  int outp[2], errp[2];
  if (pipe(outp) != 0 || pipe(errp) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int nul = open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    close(outp[0]);
    close(errp[0]);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    // Returns only on failure. It takes av[0] as a path; the execvpe after it searches PATH for a
    // bare name.
    execve(av[0], av.data(), ev.data());
    execvpe(av[0], av.data(), ev.data());
    _exit(127);
  }
  // While the parent held these write ends open, read would never report end of file and the loop
  // below would not finish.
  close(outp[1]);
  close(errp[1]);
  // Both pipes are drained together, since a child blocked on one full pipe would never close the
  // other.
  struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream can keep its slot.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string sh(const std::string& script, const std::string& cwd) {
  ProcResult r = run_proc({"/bin/bash", "-c", script}, cwd);
  if (r.status != 0) ADD_FAILURE() << "script failed (" << r.status << "): " << script << "\n" << r.err;
  return r.out;
}

CaptureFd::CaptureFd(int f) : fd(f) {
  // Text still buffered belongs to the old target and must leave before the switch; finish()
  // flushes again so captured text reaches the file.
  fflush(stdout);
  fflush(stderr);
  char name[] = "/tmp/ruvd-capture-XXXXXX";
  int tmp = mkstemp(name);
  file = name;
  saved = dup(fd);
  dup2(tmp, fd);
  close(tmp);
}

std::string CaptureFd::finish() {
  // saved doubles as the "still redirected" mark, so the destructor does nothing after an explicit
  // finish().
  if (saved < 0) return "";
  fflush(stdout);
  fflush(stderr);
  dup2(saved, fd);
  close(saved);
  saved = -1;
  std::string data = read_text(file);
  unlink(file.c_str());
  return data;
}

CaptureFd::~CaptureFd() { finish(); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Outcome run_stage(const std::function<void()>& f) {
  Outcome o;
  CaptureFd out(1), err(2);
  try {
    f();
  } catch (const RunExit& e) {
    o.status = e.status;
  }
  o.out = out.finish();
  o.err = err.finish();
  return o;
}

bool wait_until(const std::function<bool()>& cond, int seconds) {
  // Twenty 50 ms sleeps make a second; the last check after the loop covers the final sleep.
  for (int i = 0; i < seconds * 20; ++i) {
    if (cond()) return true;
    usleep(50000);
  }
  return cond();
}

Ini parse_ini_text(const std::string& text, IniMode mode) {
  Ini ini;
  std::string err;
  EXPECT_TRUE(ini_parse(text, mode, mode == IniMode::Recipe ? kRecipeRawSections : IniRawSections{}, &ini, &err)) << err;
  return ini;
}

std::string open_descriptors() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    // Leaves out the descriptor that opendir itself opened for this listing.
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
    char target[4096];
    ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    out += std::string(e->d_name) + " -> " + target + "\n";
  }
  closedir(d);
  std::vector<std::string> lines = lines_of(out);
  // Sorting as text makes two snapshots comparable whatever order the directory gave.
  std::sort(lines.begin(), lines.end());
  out.clear();
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> program_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  return env;
}
