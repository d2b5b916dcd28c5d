// The run driver: the command line, start-up, and the order of the stages.
#ifndef RUVD_DRIVER_H_
#define RUVD_DRIVER_H_

#include <string>

#include "run.h"

// Where ruvd.ini is looked for: ./ruvd.ini, then $RUV_PATH/ruvd/ruvd.ini,
// then /usr/kovra/ruv/ruvd/ruvd.ini.
std::string config_path();

// Sets src_dir, pkg_dir and sources_dir from [export], refuses tree settings
// that would empty something other than a tree of ours (the root, the work
// directory, `recipe_dir` or the source store, or one tree inside the other,
// all after resolving links), locks both trees, then empties and recreates
// them. A tree that cannot be emptied completely ends the run.
void create_dirs(Run& run, const std::string& recipe_dir = "");

// The whole program; returns the exit status.
int ruvd_main(int argc, char** argv);

#endif  // RUVD_DRIVER_H_
