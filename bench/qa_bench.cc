// Times the package checks on one tree, as the stage runs them: one walk
// that reads every file, then the planning. Prints the best time of REPS
// runs in seconds, the entries walked and the findings; then, on standard
// error, the findings ("findings") or the ELF programs and libraries that
// the strip step would strip ("elf", NUL-separated, for timing strip).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "qa.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: ruvd_qa_bench PACKAGE_TREE BUILD_TREE REPS [findings|elf]\n");
    return 2;
  }
  std::vector<QaTreePath> trees = {{argv[2], true}, {argv[1], false}};
  int reps = std::max(1, atoi(argv[3]));
  double best = 1e9;
  std::vector<QaEntry> tree;
  std::vector<QaFinding> findings;
  for (int i = 0; i < reps; ++i) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    tree = walk_package(argv[1], trees);
    QaMachine machine;
    machine.lib_dirs = library_dirs();
    machine.exists = [](const std::string& path) {
      struct stat st;
      return ::stat(path.c_str(), &st) == 0;
    };
    findings = check_tree(tree, trees, machine);
    clock_gettime(CLOCK_MONOTONIC, &b);
    best = std::min(best, (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
  }
  printf("%.4f %zu %zu\n", best, tree.size(), findings.size());
  std::string what = argc > 4 ? argv[4] : "";
  if (what == "elf")
    for (const QaEntry& e : tree)
      if (S_ISREG(e.mode) && !e.repeat && e.elf && (e.info.type == kElfExecutable || e.info.type == kElfSharedObject))
        fprintf(stderr, "%s%c", e.path.c_str(), 0);
  if (what == "findings")
    for (const QaFinding& f : findings) fprintf(stderr, "%s: %s: %s\n", f.code.c_str(), f.path.c_str(), f.text.c_str());
  return 0;
}
