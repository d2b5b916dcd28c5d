#include "sandbox.h"

#include <string.h>

#include "child.h"
#include "fs.h"
#include "text.h"

extern char** environ;

namespace {

// The fresh /tmp hides whatever lies below the real one.
bool hidden_by_tmp(const std::string& path) { return !path.empty() && path[0] == '/' && path_within(path, "/tmp"); }

bool within_any(const std::string& path, const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs)
    if (path_within(path, d)) return true;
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

std::vector<std::string> sandbox_command(const SandboxPlan& plan, const std::string& cwd,
                                         const std::vector<std::string>& env, const std::vector<std::string>& command) {
  std::vector<std::string> argv{plan.bwrap};
  // No user namespace is asked for: run by root, the script stays root with
  // root's powers over the trees (chown, device nodes); run by another user,
  // bwrap makes one that maps that user to itself. Without a session of its
  // own the script stays in the process group that ruvd's interrupts reach.
  add(&argv, {"--die-with-parent", "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts",
              "--unshare-cgroup-try"});
  add(&argv, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  const std::string tmp = clean_path(env_value(env, "TMPDIR"));
  if (hidden_by_tmp(tmp) && tmp != "/tmp") add(&argv, {"--dir", tmp});
  // Mounts later on the line cover earlier ones: what is read-only comes
  // first, so a tree below the work directory stays writable.
  std::vector<std::string> readable;
  for (const std::string& p : plan.readable)
    if (hidden_by_tmp(p) && !within_any(p, plan.writable)) readable.push_back(p);
  if (hidden_by_tmp(cwd) && !within_any(cwd, plan.writable) && !within_any(cwd, readable)) readable.push_back(cwd);
  // The source store may only be made by the first download, and program
  // directories may be missing as they may without the sandbox: a path
  // that does not exist yet is left out.
  for (const std::string& p : readable) add(&argv, {"--ro-bind-try", p, p});
  for (const std::string& dir : split_all(env_value(env, "PATH"), ":")) {
    std::string p = clean_path(dir);
    if (hidden_by_tmp(p) && !within_any(p, plan.writable) && !within_any(p, readable))
      add(&argv, {"--ro-bind-try", p, p});
  }
  for (const std::string& p : plan.writable) add(&argv, {"--bind", p, p});
  if (!cwd.empty()) add(&argv, {"--chdir", cwd});
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool sandbox_check(SandboxPlan* plan, const std::string& search_path, const std::vector<std::string>& probe,
                   bool* missing, std::string* err) {
  int e = 0;
  plan->bwrap = find_program(search_path, "bwrap", &e);
  *missing = plan->bwrap.empty();
  if (*missing) {
    *err = std::string("bwrap: ") + strerror(e);
    return false;
  }
  Child c;
  c.argv = sandbox_command(*plan, "/", {}, probe);
  for (char** e = environ; *e; ++e) c.env.emplace_back(*e);
  c.search_path = search_path;
  c.fds = {{ChildFd::Capture}, {ChildFd::Shared}};
  if (start_child(&c, err) != ChildStart::Started) return false;
  collect_outputs({&c});
  std::string status;
  if (finish_child(&c, &status)) return true;
  // bwrap says why on standard error ("bwrap: Creating new namespace
  // failed: ..."); its exit status adds nothing to that.
  std::string said(trim_space(c.output[0]));
  for (char& ch : said)
    if (ch == '\n') ch = ' ';
  *err = said.empty() ? plan->bwrap + ": " + status : said;
  return false;
}

std::string sandbox_failure_text(bool missing, const std::string& err) {
  std::string text = "korumalı alan kurulamadı (RUVD_SANDBOX=1): " + err;
  if (missing) return text + "; bwrap bubblewrap paketindedir: apt-get install bubblewrap";
  return text + "; çekirdek ad alanı (namespace) açmaya izin vermeli, bwrap bubblewrap paketindedir: "
                "apt-get install bubblewrap";
}
