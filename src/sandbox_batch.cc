#include "sandbox_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "child.h"
#include "fs.h"
#include "shell.h"
#include "text.h"

namespace {

// The private directory, removed with everything in it when the batch ends.
struct BatchDir {
  std::string path;
  ~BatchDir() {
    if (!path.empty()) remove_tree(path);
  }
};

// What a command's output may grow to before it is cut (its lines are shown
// and logged; a tool that prints gigabytes is not what this is for).
constexpr size_t kMaxOutput = size_t{256} << 20;

// The first `limit` bytes of the file at `path` (all of a shorter one),
// never holding more than that: false when it cannot be opened or read.
bool read_head(const std::string& path, size_t limit, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  out->clear();
  char buf[65536];
  while (out->size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool run_sandboxed_batch(const SandboxPlan& plan, const std::string& search_path, const std::string& bash,
                         const std::string& cwd, const std::vector<BatchCommand>& commands, size_t jobs,
                         std::vector<BatchResult>* results, std::string* err) {
  results->assign(commands.size(), BatchResult());
  if (commands.empty()) return true;
  // Below /tmp, never below the commands' TMPDIR, which the sandbox covers
  // with an empty directory of its own.
  std::string tmpl = "/tmp/ruvd-batch-XXXXXX";
  BatchDir dir;
  if (!mkdtemp(tmpl.data())) {
    *err = "mkdtemp " + tmpl + ": " + strerror(errno);
    return false;
  }
  dir.path = clean_path(tmpl);
  // The dispatcher starts each command's bash with nothing but the
  // command's own environment, `jobs` at a time, and writes each one's
  // status next to its output. It reaches bash in a file of the private
  // directory, so no exec limit bounds it.
  const std::string d = shell_quote(dir.path);
  std::string dispatcher = "j=" + std::to_string(jobs == 0 ? 1 : jobs) + "; r=0\n";
  for (size_t k = 0; k < commands.size(); ++k) {
    const std::string stem = d + "/" + std::to_string(k);
    dispatcher += "if [ $r -ge $j ]; then wait -n; r=$((r - 1)); fi\n{ env -i";
    for (const std::string& e : commands[k].env) dispatcher += " " + shell_quote(e);
    dispatcher += " " + shell_quote(bash) + " -c " + shell_quote(commands[k].text) + " >" + stem + ".out 2>&1 </dev/null; echo $? >" +
                  stem + ".st; } &\nr=$((r + 1))\n";
  }
  dispatcher += "wait\n";
  std::string werr;
  if (!write_fresh_file(dir.path + "/run.sh", dispatcher, 0600, &werr)) {
    *err = werr;
    return false;
  }
  SandboxPlan p = plan;
  p.writable.push_back(dir.path);
  Child c;
  // The program directories and TMPDIR shown are the first command's; the
  // others have the same configuration's.
  c.argv = sandbox_command(p, cwd, commands[0].env, {bash, dir.path + "/run.sh"});
  c.search_path = search_path;
  c.fds = {{ChildFd::Null}, {ChildFd::Null}};
  std::string status;
  ChildStart started;
  // Each command says how it ended in its own file; the sandbox's own
  // status matters only when some command left none.
  const bool sandbox_ok = run_child(&c, &status, nullptr, &started);
  if (started != ChildStart::Started) {
    *err = status;
    return false;
  }
  for (size_t k = 0; k < commands.size(); ++k) {
    BatchResult& r = (*results)[k];
    const std::string stem = dir.path + "/" + std::to_string(k);
    std::string st;
    if (!read_file(stem + ".st", &st, nullptr)) continue;
    std::string code(trim_space(st));
    r.ran = true;
    r.ok = code == "0";
    if (!r.ok) r.err = "exit status " + code;
    std::string out;
    if (read_head(stem + ".out", kMaxOutput, &out)) r.output = std::move(out);
  }
  for (const BatchResult& r : *results) {
    if (!r.ran && !sandbox_ok) {
      *err = "korumalı alan komutları çalıştıramadı: " + status;
      return false;
    }
  }
  return true;
}
