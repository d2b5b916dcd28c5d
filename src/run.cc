#include "run.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace {

// Whether the environment sets `name` to exactly `value`.
bool env_is(const char* name, std::string_view value) {
  const char* v = getenv(name);
  return v && value == v;
}

// RUVD_JOBS when it is a whole number from 1 on, else the usable cores.
size_t job_count(const char* text) {
  size_t n = 0;
  bool valid = text && *text;
  for (const char* p = text; valid && *p; ++p) {
    if (*p < '0' || *p > '9') valid = false;
    else if (n <= kMaxJobs) n = n * 10 + static_cast<size_t>(*p - '0');
  }
  if (!valid || n == 0) n = usable_cores();
  return std::min(std::max<size_t>(n, 1), kMaxJobs);
}

}  // namespace

// The cores this process may run on.
size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

EnvEntry env_entry(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {std::string(text), "", false};
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)), true};
}

std::vector<EnvEntry> env_entries(const std::vector<std::string>& texts) {
  std::vector<EnvEntry> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(env_entry(t));
  return out;
}

Switches read_switches() {
  Switches s;
  s.expand_each = env_is("RUVD_EXPAND", "each");
  s.libs_objdump = env_is("RUVD_LIBS", "objdump");
  s.compress_parallel = env_is("RUVD_COMPRESS", "plzip");
  s.sandbox = env_is("RUVD_SANDBOX", "1");
  if (const char* p = getenv("PATH")) s.path = p;
  s.jobs = job_count(getenv("RUVD_JOBS"));
  return s;
}
