#include "sandbox.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "fs.h"
#include "text.h"


namespace {

// What a build reads from the machine.
const char* const kSystemDirs[] = {"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// Files and directories of /etc whose contents are secrets no build needs.
const char* const kSecretFiles[] = {"/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-"};
const char* const kSecretDirs[] = {"/etc/ssh", "/etc/ssl/private"};

// Places of the machine a directory shown for a program search must not
// bring in: they hold its running services' sockets and people's files.
const char* const kNeverShown[] = {"/run", "/var/run", "/home", "/root", "/srv", "/mnt", "/media"};

// The capabilities root keeps inside.
const char* const kKeptCaps[] = {"CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER",  "CAP_FSETID", "CAP_KILL",
                                 "CAP_SETGID", "CAP_SETUID",       "CAP_SETFCAP", "CAP_MKNOD"};

bool within_any(const std::string& path, const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs)
    if (path_within(path, d)) return true;
  return false;
}

// Whether `dir` holds one of `places` (or is one).
bool holds_any(const std::string& dir, const std::vector<std::string>& places) {
  for (const std::string& p : places)
    if (path_within(p, dir)) return true;
  return false;
}

// The value of the environment's last entry for `name`, "" when none.
std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  std::string value;
  for (const std::string& e : env)
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
      value = e.substr(name.size() + 1);
  return value;
}

void add(std::vector<std::string>* argv, std::initializer_list<std::string> words) {
  argv->insert(argv->end(), words);
}

}  // namespace

void sandbox_system_view(const std::string& root, std::vector<std::string>* args, std::vector<std::string>* shown) {
  args->clear();
  shown->clear();
  for (const char* dir : kSystemDirs) {
    std::string host = root + dir;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      add(args, {"--symlink", std::string(target, static_cast<size_t>(n)), dir});
      shown->push_back(dir);
    } else if (S_ISDIR(st.st_mode)) {
      add(args, {"--ro-bind", host, dir});
      shown->push_back(dir);
    }
  }
  for (const char* file : kSecretFiles) {
    struct stat st;
    if (::lstat((root + file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(args, {"--ro-bind", "/dev/null", file});
  }
  for (const char* dir : kSecretDirs) {
    struct stat st;
    if (::lstat((root + dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      add(args, {"--tmpfs", dir, "--remount-ro", dir});
  }
}

std::vector<std::string> sandbox_command(const SandboxPlan& plan, const std::string& cwd,
                                         const std::vector<std::string>& env, const std::vector<std::string>& command) {
  std::vector<std::string> argv{plan.bwrap};
  // No user namespace is asked for: run by root, the program stays root
  // over the trees; run by another user, bwrap makes one that maps that user
  // to itself (and the capabilities below are not there to keep). Without a session of its
  // own it stays in the process group that ruvd's interrupts reach.
  add(&argv, {"--die-with-parent", "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts",
              "--unshare-cgroup-try"});
  // Root keeps what packaging needs (owners, modes, set-id bits, file
  // capabilities, device nodes, other users for test suites) and nothing
  // that changes the sandbox itself: with CAP_SYS_ADMIN a script could
  // remount the read-only places writable, with CAP_DAC_READ_SEARCH open
  // any file of the machine by its handle. Device nodes are of no use
  // inside: every mount bwrap makes is nodev.
  add(&argv, {"--cap-drop", "ALL"});
  for (const char* cap : kKeptCaps) add(&argv, {"--cap-add", cap});
  argv.insert(argv.end(), plan.system_args.begin(), plan.system_args.end());
  add(&argv, {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  // What lies below /tmp is not shown by it: the fresh /tmp is empty.
  std::vector<std::string> shown = plan.system_shown;
  // A hidden place below a shown directory is covered; one elsewhere is
  // simply never brought in.
  std::vector<std::string> covered;
  for (const std::string& h : plan.hidden) {
    if (within_any(h, shown) && !within_any(h, plan.writable)) {
      add(&argv, {"--tmpfs", h, "--remount-ro", h});
      covered.push_back(h);
    }
  }
  // Mounts later on the line cover earlier ones: what is read-only comes
  // first, so a tree below a readable directory stays writable.
  std::vector<std::string> never(plan.hidden);
  for (const char* p : kNeverShown) never.emplace_back(p);
  auto show = [&](const std::string& p) {
    if (p.empty() || p[0] != '/' || within_any(p, plan.writable)) return;
    if (within_any(p, shown) && !within_any(p, covered)) return;
    // The source store may only be made by the first download, and program
    // directories may be missing as they may without the sandbox: a path
    // that does not exist yet is left out.
    add(&argv, {"--ro-bind-try", p, p});
    shown.push_back(p);
  };
  for (const std::string& p : plan.readable) show(p);
  std::vector<std::string> programs;
  for (const std::string& dir : split_all(env_value(env, "PATH"), ":")) programs.push_back(dir);
  if (!command.empty() && command[0].find('/') != std::string::npos) programs.push_back(parent_dir(command[0]));
  for (const std::string& dir : programs) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string p = clean_path(dir);
    if (!holds_any(p, never)) show(p);
  }
  for (const std::string& p : plan.writable) add(&argv, {"--bind", p, p});
  const std::string tmp = clean_path(env_value(env, "TMPDIR"));
  if (!tmp.empty() && tmp[0] == '/' && !within_any(tmp, plan.writable)) {
    if (path_within(tmp, "/tmp"))
      add(&argv, {"--dir", tmp});
    else if (!holds_any(tmp, never))
      add(&argv, {"--tmpfs", tmp});
  }
  if (!cwd.empty() && cwd != "/" && !within_any(cwd, shown) && !within_any(cwd, plan.writable))
    add(&argv, {"--dir", cwd});
  // Nothing but the trees, /tmp and TMPDIR can be written.
  add(&argv, {"--remount-ro", "/"});
  if (!cwd.empty()) add(&argv, {"--chdir", cwd});
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

namespace {

// The fatal line's text for a sandbox that could not be made, `missing`
// when bwrap was not found at all.
std::string sandbox_failure_text(bool missing, const std::string& why) {
  std::string text = "korumalı alan kurulamadı (RUVD_SANDBOX=1): " + why;
  if (missing) return text + "; bwrap bubblewrap paketindedir: apt-get install bubblewrap";
  return text + "; çekirdek ad alanı (namespace) açmaya izin vermeli, bwrap bubblewrap paketindedir: "
                "apt-get install bubblewrap";
}

}  // namespace

bool sandbox_check(SandboxPlan* plan, const std::string& search_path, const std::vector<std::string>& probe,
                   const std::vector<std::string>& env, std::string* err) {
  std::string why;
  if (!find_program(search_path, "bwrap", &plan->bwrap, &why)) {
    *err = sandbox_failure_text(true, why);
    return false;
  }
  Child c;
  c.argv = sandbox_command(*plan, "/", {}, probe);
  c.env = env;
  c.search_path = search_path;
  c.fds = {{ChildFd::Capture}, {ChildFd::Shared}};
  std::string status;
  ChildStart started;
  if (run_child(&c, &status, nullptr, &started)) return true;
  if (started != ChildStart::Started) {
    *err = sandbox_failure_text(false, status);
    return false;
  }
  // bwrap says why on standard error ("bwrap: Creating new namespace
  // failed: ..."); its exit status adds nothing to that.
  std::string said(trim_space(c.output[0]));
  for (char& ch : said)
    if (ch == '\n') ch = ' ';
  *err = sandbox_failure_text(false, said.empty() ? plan->bwrap + ": " + status : said);
  return false;
}
