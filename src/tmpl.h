// The template engine: the notation configuration files use to turn one
// string (a recipe value) into a text. The data is always a single string.
#ifndef RUVD_TMPL_H_
#define RUVD_TMPL_H_

#include <memory>
#include <string>

struct Template;  // a parsed template; opaque outside the engine (src/tmpl/)

struct TemplateDeleter {
  void operator()(Template* t) const;
};
using TemplatePtr = std::unique_ptr<Template, TemplateDeleter>;

// Parses `text` as a template called `name`. On failure returns null and sets
// *err to the engine's message, e.g. "template: tpl:1: unclosed action".
TemplatePtr tmpl_parse(const std::string& name, const std::string& text, std::string* err);

// Executes with `data` as dot. *out receives everything written, also what was
// written before an execution error. Returns false on an execution error and
// sets *err (when err is not null).
//
// Hostile templates are cut short rather than trusted: parsing allows 1000
// levels of nested parentheses and blocks ("max expression depth exceeded",
// "max nesting depth exceeded"); execution allows 1500 levels of nesting
// including template calls, 10 million evaluation steps and 16 MiB of
// produced or compared text; printf widths and precisions above about ten
// million are refused and written as format errors ("%!(NOVERB)",
// "%!(BADWIDTH)"). Each limit ends execution with an error, keeping what was
// written.
bool tmpl_execute(const Template& t, const std::string& data, std::string* out, std::string* err);

#endif  // RUVD_TMPL_H_
