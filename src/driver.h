// The run driver: the command line, start-up, and the order of the stages.
#ifndef RUVD_DRIVER_H_
#define RUVD_DRIVER_H_

#include <string>

#include "run.h"
#include "talimat.h"

// Where ruvd.ini is looked for: ./ruvd.ini, then $RUV_PATH/ruvd/ruvd.ini,
// then /usr/kovra/ruv/ruvd/ruvd.ini.
std::string config_path();

// Which trees a run starts from scratch: both (every mode but two), the
// package tree alone (-d goes on in the build tree), or neither (-p packs
// the package tree again).
enum class FreshTrees { Both, PackageOnly, None };

// Sets src_dir, pkg_dir and sources_dir from [export] (a relative SRC or PKG
// taken relative to the work directory, and the environment list's entry
// made that absolute path too), refuses tree settings that would empty
// something other than a tree of ours (the root, the work directory,
// `recipe_dir` or the source store, or one tree inside the other, all after
// resolving links), locks both trees, then empties and recreates the fresh
// ones. A tree that cannot be emptied completely ends the run; so does a
// kept tree that is missing or empty, with `mode` named as needing it.
void create_dirs(Run& run, const std::string& recipe_dir = "", FreshTrees fresh = FreshTrees::Both,
                 const std::string& mode = "-b");

// The recipe's build and install scripts, each between its logger lines.
void build_package(const Run& run, const Talimat& t);
void install_package(const Run& run, const Talimat& t);

// The whole program; returns the exit status.
int ruvd_main(int argc, char** argv);

#endif  // RUVD_DRIVER_H_
