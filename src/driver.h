// The run driver: the command line, start-up, and the order of the stages.
#ifndef RUVD_DRIVER_H_
#define RUVD_DRIVER_H_

#include <string>

#include "run.h"

// Where ruvd.ini is looked for: ./ruvd.ini, then $RUV_PATH/ruvd/ruvd.ini,
// then /usr/kovra/ruv/ruvd/ruvd.ini.
std::string config_path();

// Sets src_dir, pkg_dir and sources_dir from [export], refuses tree settings
// that would empty something other than a tree of ours, takes the tree lock,
// then empties and recreates the build tree and the package tree.
void create_dirs(Run& run);

// The whole program; returns the exit status.
int ruvd_main(int argc, char** argv);

#endif  // RUVD_DRIVER_H_
