// Reading the program's switches (RUVD_STRICT, RUVD_JOBS, ...) from its own
// environment. Every value is read strictly: a value that is not one of the
// accepted forms is an error naming the switch, the value and what it
// accepts, never a quiet "off" or a quiet default. An unset or empty switch
// keeps its default.
#ifndef RUVD_SWITCHES_H_
#define RUVD_SWITCHES_H_

#include <stddef.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

// Reads switches from the environment `env`, one call per switch, and keeps
// the error of each value it could not use, in the order read.
struct SwitchReader {
  std::vector<std::string> env;  // the program's environment, "NAME=value" each
  // The PATH that the tools a switch names are looked for on (PATH itself).
  std::optional<std::string> path;
  std::vector<std::string> errors;

  // On/off: 1/0, yes/no, true/false, on/off (any case), evet/hayır.
  bool on_off(const char* name, bool fallback);
  // A whole decimal number from `min` to `max`.
  size_t number(const char* name, size_t min, size_t max, size_t fallback);
  // One of `words`, compared whole and byte for byte.
  std::string word(const char* name, std::initializer_list<const char*> words, const char* fallback);
  // Records an error unless `tool` is a program on `path`; `name`=`value`
  // is the switch that asked for it.
  void need_tool(const char* name, const std::string& value, const char* tool);
};

// The value of an on/off text into *on; false when it is neither.
bool on_off_value(const std::string& text, bool* on);

// The value of `name` in `env` ("NAME=value" each) as getenv finds it: the
// first entry of the name; nothing when there is none.
std::optional<std::string> env_lookup(const std::vector<std::string>& env, const char* name);

#endif  // RUVD_SWITCHES_H_
