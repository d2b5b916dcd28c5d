// Recipe mistakes that a build would otherwise meet far from their cause, or
// not at all: a misspelled section, a script line no template turns into a
// command, a source nobody verifies, an install script that installs nothing.
// They are reported as warnings (log_warnings of log.h), which end a run only
// in strict mode.
#ifndef RUVD_WARNINGS_H_
#define RUVD_WARNINGS_H_

#include <string>
#include <vector>

#include "ini.h"
#include "talimat.h"
#include "run.h"

// The warnings for a recipe that has been read into `t`: unknown sections of
// the recipe, then of ruvd.ini; unknown [paket] keys; templates that fail
// while they run on a source or script line; script lines without a
// template (or naming a missing build_type/install_type entry); url and file
// sources without a checksum.
std::vector<std::string> recipe_warnings(const Run& run, const Ini& recipe, const Talimat& t);

// The warning for a package tree that holds nothing but directories, or ""
// when it holds a file, a link or anything else.
std::string empty_tree_warning(const std::string& pkg_dir);

// A warning for each entry the package leaves out: the hidden top-level
// entries of `pkg_dir` (other than the ones ruvd writes, .meta and
// .icbilgi), in byte order, and the `sockets` removed from the tree.
std::vector<std::string> left_out_warnings(const std::string& pkg_dir, const std::vector<std::string>& sockets);

// The known section nearest to `name` (case, blanks and up to two typing
// mistakes apart), or "" when none is that close.
std::string nearest_section(const std::string& name);

#endif  // RUVD_WARNINGS_H_
