// Times the per-command cost of a large environment list and the loading of
// a recipe with many checksum keys.
//   ruvd_scale_bench env N REPS   plain entries: "expand_ms command_ms bash_ms processes",
//                                 bash_ms being `bash -c true` started alone with the
//                                 environment the command gets
//   ruvd_scale_bench recipe FILE  load and read the checksums: "seconds hashes"
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "ini.h"
#include "log.h"
#include "recipe.h"
#include "runner.h"

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int env_bench(int n, int reps) {
  Run run;
  for (int i = 0; i < n; ++i)
    run.env_list.push_back({"VAR" + std::to_string(i), "/usr/lib/value-" + std::to_string(i) + "/with:plain,chars"});
  size_t p0 = processes_started();
  double a = now();
  for (int r = 0; r < reps; ++r) command_env(run);
  double b = now();
  for (int r = 0; r < reps; ++r) run_captured(run, "true");
  double c = now();
  size_t procs = (processes_started() - p0) / reps;
  std::vector<std::string> env = command_env(run);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* args[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  double d = now();
  for (int r = 0; r < reps; ++r) {
    pid_t pid;
    if (posix_spawnp(&pid, "bash", nullptr, nullptr, args, envp.data()) != 0) return 1;
    waitpid(pid, nullptr, 0);
  }
  double e = now();
  printf("%.3f %.3f %.3f %zu\n", (b - a) * 1e3 / reps, (c - b) * 1e3 / reps, (e - d) * 1e3 / reps, procs);
  return 0;
}

int recipe_bench(const char* path) {
  double a = now();
  Ini recipe;
  std::string err;
  if (!ini_load(path, IniMode::Recipe, kRecipeRawSections, &recipe, &err)) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  Talimat t;
  parse_hashes(recipe, t);
  printf("%.3f %zu\n", now() - a, t.hashes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && strcmp(argv[1], "env") == 0) return env_bench(atoi(argv[2]), atoi(argv[3]));
    if (argc == 3 && strcmp(argv[1], "recipe") == 0) return recipe_bench(argv[2]);
  } catch (const RunExit& e) {
    return e.status;
  }
  fprintf(stderr, "usage: ruvd_scale_bench env N REPS | recipe FILE\n");
  return 2;
}
