/*
 * Turns a run's environment list into its switches and provides a wait that an interrupt cuts
 * short. One SwitchReader serves every setting but PATH and gathers the errors; usable_cores feeds
 * the default job count.
 */
#include "run.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "interrupt.h"
#include "switches.h"

// The cores this process may run on.
size_t usable_cores() {
  cpu_set_t set;
  // The affinity mask respects limits such as taskset; the online count stands in when the call
  // fails.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

bool pause_unless_interrupted(int ms) {
  // Polled: the handler cannot wake a sleep on another thread.
  constexpr int kStep = 50;
  // 120 ms sleeps 50, 50 and 20; zero or less goes straight to the last check.
  for (int left = ms; left > 0; left -= kStep) {
    if (interrupt_signal() != 0) return false;
    ::usleep(static_cast<useconds_t>(std::min(left, kStep)) * 1000);
  }
  // Catches a signal that came during the final sleep.
  return interrupt_signal() == 0;
}

Switches read_switches(const std::vector<std::string>& env, std::vector<std::string>* errors) {
  Switches s;
  s.path = env_lookup(env, "PATH");
  SwitchReader r;
  r.env = env;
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
  // The default obeys the same bounds as a given value: 200 cores give 128.
  s.jobs = r.number("RUVD_JOBS", 1, kMaxJobs, std::min(std::max<size_t>(usable_cores(), 1), kMaxJobs));
  s.stall = static_cast<int>(r.number("RUVD_STALL", 1, 86400, 60));
  s.fetch_jobs = r.number("RUVD_FETCH_JOBS", 1, kMaxJobs, 4);
  // Moved out last, once every read has had its chance to add an error.
  if (errors) *errors = std::move(r.errors);
  return s;
}
