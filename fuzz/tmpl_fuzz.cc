// Parses arbitrary bytes as a template and, when it parses, executes it with a
// short string and with an empty one.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tmpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string err;
  TemplatePtr t = tmpl_parse("tpl", text, &err);
  if (!t) {
    if (err.rfind("template: tpl:", 0) != 0) __builtin_trap();  // every failure carries its text
    return 0;
  }
  for (const char* dot : {"héllo wörld", ""}) {
    std::string out;
    err.clear();
    if (!tmpl_execute(*t, dot, &out, &err) && err.rfind("template: tpl", 0) != 0) __builtin_trap();
  }
  return 0;
}
