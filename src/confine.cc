#include "confine.h"

#include <algorithm>
#include <mutex>

#include "child.h"
#include "expand.h"
#include "fs.h"

namespace {

// The trees as absolute, clean paths: where they really are and where the
// configuration says they are.
std::vector<std::string> tree_roots(const Run& run) {
  std::vector<std::string> roots{run.src_real, run.pkg_real};
  for (const std::string& dir : {run.src_dir, run.pkg_dir})
    if (!dir.empty() && dir[0] == '/') roots.push_back(clean_path(dir));
  return roots;
}

// trusted_search_path of `path` for the trees, as the run's expansion state
// learned it when it has one. Only the scripts could change what a piece's
// links lead to, and they can do that only inside the trees (in the
// sandbox) or anywhere as root (outside it, where nothing of this holds
// them back): a piece once found outside the trees stays outside.
std::string trusted(const Run& run, const std::string& path) {
  std::vector<std::string> roots = tree_roots(run);
  ExpandState* state = run.expansion;
  if (!state) return trusted_search_path(path, roots);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->trusted_roots == roots)
      if (auto it = state->trusted.find(path); it != state->trusted.end()) return it->second;
  }
  std::string cut = trusted_search_path(path, roots);  // outside the lock: a realpath per piece
  std::lock_guard<std::mutex> lock(state->mutex);
  // A few values a run: a list that keeps growing is not worth keeping.
  constexpr size_t kMaxKept = 64;
  if (state->trusted_roots != roots || state->trusted.size() >= kMaxKept) {
    state->trusted.clear();
    state->trusted_roots = std::move(roots);
  }
  state->trusted.emplace(path, cut);
  return cut;
}

}  // namespace

std::string own_search_path(const Run& run) { return trusted(run, program_search_path(run.switches.path)); }

std::vector<std::string> own_command_env(const Run& run, std::vector<std::string> env) {
  // The last PATH is the one bash takes; without one, bash makes up a
  // default that ends in the working directory.
  auto it = std::find_if(env.rbegin(), env.rend(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
  std::string path = it == env.rend() ? program_search_path(std::nullopt) : it->substr(5);
  std::string entry = "PATH=" + trusted(run, path);
  if (it == env.rend())
    env.push_back(std::move(entry));
  else
    *it = std::move(entry);
  return env;
}

SandboxPlan tools_plan(const Run& run) {
  SandboxPlan plan = *run.sandbox;
  plan.writable = {run.pkg_real};
  plan.readable.insert(plan.readable.end(), run.temp_files.begin(), run.temp_files.end());
  return plan;
}

bool confine_child(const Run& run, Child* c, const std::string& cwd, std::string* err, bool tools) {
  if (!run.sandbox) {
    *err = run.sandbox_failure.empty() ? "korumalı alan hazır değil" : run.sandbox_failure;
    return false;
  }
  // bwrap would look for the program on the child's PATH, which may be an
  // entry's raw text; ours finds it as it would without the sandbox.
  std::string prog;
  if (find_program(c->search_path, c->argv[0], &prog)) c->argv[0] = prog;
  if (!tools) {
    c->argv = sandbox_command(*run.sandbox, cwd, c->env, c->argv);
    return true;
  }
  c->argv = sandbox_command(tools_plan(run), cwd, c->env, c->argv);
  return true;
}

std::string sandbox_dir(const Run& run, const std::string& dir) {
  std::string real;
  if (!dir.empty() && real_path(dir, &real, nullptr)) return real;
  return run.work_dir.empty() ? current_dir() : run.work_dir;
}
