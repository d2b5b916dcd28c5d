// The environment list's first entries, from ruvd.ini.
#ifndef RUVD_CONFIG_H_
#define RUVD_CONFIG_H_

#include <string>

#include "run.h"

// Appends one "NAME=value" entry per key of [export], then of [source_site].
void prepare_env(Run& run);

#endif  // RUVD_CONFIG_H_
