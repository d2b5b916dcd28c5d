#include "run.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "switches.h"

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

Switches read_switches(std::vector<std::string>* errors) {
  Switches s;
  if (const char* p = getenv("PATH")) s.path = p;
  SwitchReader r;
  r.path = s.path;
  s.expand_each = r.word("RUVD_EXPAND", {"fast", "each"}, "fast") == "each";
  std::string libs = r.word("RUVD_LIBS", {"elf", "objdump"}, "elf");
  s.libs_objdump = libs == "objdump";
  if (s.libs_objdump) r.need_tool("RUVD_LIBS", libs, "objdump");
  std::string compress = r.word("RUVD_COMPRESS", {"lzip", "plzip"}, "");
  s.compress_parallel = compress == "plzip";
  if (!compress.empty()) r.need_tool("RUVD_COMPRESS", compress, compress.c_str());
  s.sandbox = r.on_off("RUVD_SANDBOX", false);
  s.strict = r.on_off("RUVD_STRICT", false);
  s.qa = r.on_off("RUVD_QA", true);
  s.jobs = r.number("RUVD_JOBS", 1, kMaxJobs, std::min(std::max<size_t>(usable_cores(), 1), kMaxJobs));
  s.stall = static_cast<int>(r.number("RUVD_STALL", 1, 86400, 60));
  s.fetch_jobs = r.number("RUVD_FETCH_JOBS", 1, kMaxJobs, 4);
  if (errors) *errors = std::move(r.errors);
  return s;
}

namespace {

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `text` holds `name` as a whole word of name bytes.
bool names(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    bool before = at > 0 && name_byte(text[at - 1]);
    bool after = at + name.size() < text.size() && name_byte(text[at + name.size()]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

std::vector<bool> recipe_text_entries(const std::vector<EnvEntry>& list) {
  std::vector<bool> out(list.size(), false);
  std::vector<std::string_view> tainted;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].from_recipe) {
      out[i] = true;
      tainted.push_back(list[i].name);
    }
  // Until nothing more is reached: an entry can name one later in the list.
  for (bool grew = !tainted.empty(); grew;) {
    grew = false;
    for (size_t i = 0; i < list.size(); ++i) {
      if (out[i]) continue;
      for (size_t k = 0; k < tainted.size() && !out[i]; ++k) out[i] = names(list[i].value, tainted[k]);
      if (out[i]) {
        tainted.push_back(list[i].name);
        grew = true;
      }
    }
  }
  return out;
}
