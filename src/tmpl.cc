// STUB: replaced by the real engine.
#include "tmpl.h"
struct Template { std::string text; };
void TemplateDeleter::operator()(Template* t) const { delete t; }
TemplatePtr tmpl_parse(const std::string&, const std::string& text, std::string*) { return TemplatePtr(new Template{text}); }
bool tmpl_execute(const Template& t, const std::string&, std::string* out, std::string*) { *out = t.text; return true; }
