#include "log.h"

#include "interrupt.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "fs.h"

std::string log_stamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void log_line(const Run& run, std::string_view msg) {
  std::string line = log_stamp();
  line.append(msg);
  line.push_back('\n');
  if (run.log_fd < 0) {
    write_all(2, line);
    return;
  }
  // A line that cannot reach standard output is left out of the run log too.
  if (write_all(1, line)) write_all(run.log_fd, line);
}

void out_line(std::string_view msg) {
  std::string line(msg);
  line.push_back('\n');
  write_all(1, line);
}

namespace {

[[noreturn]] void end_run(const Run& run, std::string_view msg, int status) {
  log_line(run, msg);
  throw RunExit{status};
}

}  // namespace

void check_interrupt(const Run& run) {
  int sig = interrupt_signal();
  if (sig == 0) return;
  const char* abbrev = sigabbrev_np(sig);
  end_run(run, std::string("çalışma sinyalle durduruldu: SIG") + (abbrev ? abbrev : std::to_string(sig).c_str()),
          128 + sig);
}

void fatal(const Run& run, std::string_view msg) {
  // A command that failed because the run was interrupted says so instead.
  check_interrupt(run);
  // The fatal line alone rarely says which of the long scripts failed, and
  // the run log holds the rest of the story.
  if (!run.stage.empty()) log_line(run, "hata: " + run.stage + " aşaması başarısız oldu; günlük: " + run.log_path);
  end_run(run, msg, 1);
}

void log_warnings(const Run& run, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) log_line(run, "uyarı: " + w);
  if (run.switches.strict && !warnings.empty())
    fatal(run, warnings.size() == 1 ? "uyarı hata sayıldı (RUVD_STRICT=1)"
                                    : std::to_string(warnings.size()) + " uyarı hata sayıldı (RUVD_STRICT=1)");
}

void log_warning(const Run& run, std::string_view warning) { log_warnings(run, {std::string(warning)}); }

void abort_run(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  write_all(2, line);
  throw RunExit{2};
}
