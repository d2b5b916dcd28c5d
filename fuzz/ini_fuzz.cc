// Loads arbitrary bytes as both kinds of INI file and, when they load, reads
// every section and key through all reading operations.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "ini.h"

// The recipe file's script sections.
const IniRawSections kRaw{"derle", "pakur"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (IniMode mode : {IniMode::Config, IniMode::Recipe}) {
    Ini ini;
    std::string err;
    if (!ini_parse(text, mode, mode == IniMode::Recipe ? kRaw : IniRawSections{}, &ini, &err)) {
      if (err.empty()) __builtin_trap();  // every failure carries its text
      continue;
    }
    if (ini.sections.empty() || ini.sections[0].name != "DEFAULT") __builtin_trap();
    for (const IniSection& sec : ini.sections) {
      ini_raw(ini, sec.name);
      for (const std::string& key : ini_keys(ini, sec.name)) {
        ini_value(ini, sec.name, key);
        ini_values(ini, sec.name, key);
      }
    }
  }
  return 0;
}
