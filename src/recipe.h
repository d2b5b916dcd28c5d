// Reading the recipe file into its record, and showing the record.
#ifndef RUVD_RECIPE_H_
#define RUVD_RECIPE_H_

#include <string>
#include <vector>

#include "ini.h"
#include "run.h"
#include "talimat.h"

// The fatal line for a recipe directory `dir` whose last component
// split_recipe_name refuses; otherwise the pieces are in *t.
void check_recipe_dir(const Run& run, const std::string& dir, Talimat* t);

// Applies `text` as a template named "tpl" with `data` as its one string.
// A parse error aborts the run with the engine's text; an execution error is
// ignored and what was written before it is the result.
std::string apply_template(const std::string& text, const std::string& data);

void parse_headers(const Run& run, const Ini& recipe, Talimat& t);
void prepare_pkg_env(Run& run, const Talimat& t);
void parse_sources(const Run& run, const Ini& recipe, Talimat& t);
void parse_hashes(const Ini& recipe, Talimat& t);
void parse_build(const Run& run, const Ini& recipe, Talimat& t, const std::string& section);

// The recipe summary, as one text (Print writes it to standard output).
std::string summary_text(const Talimat& t);
void Print(const Talimat& t);

#endif  // RUVD_RECIPE_H_
