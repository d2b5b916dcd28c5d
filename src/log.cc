/*
 * Writes a run's messages and ends the run early. A logger line goes to run.held when that is set,
 * to standard error while no run log is open, and otherwise to standard output and then the log;
 * write_held later replays held pieces by the same choice. Command output passes through
 * LineSplitter before it is held. Each early end writes its text first and then throws RunExit.
 */
#include "log.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "fs.h"
#include "interrupt.h"

std::string log_stamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}


void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line_.assign(line);
  line_.push_back('\n');
  on_line_(line_);
}

// scan_ keeps a line that arrives in many small parts from being searched again from its start.
// Fed "ab" and then "c\nd", the second search starts at offset 2, "abc" is emitted, and "d" stays
// pending with scan_ at 1.
void LineSplitter::feed(std::string_view data) {
  pending_.append(data);
  size_t start = 0;
  while (true) {
    const void* lf = memchr(pending_.data() + scan_, '\n', pending_.size() - scan_);
    if (!lf) break;
    size_t end = static_cast<const char*>(lf) - pending_.data();
    emit(std::string_view(pending_).substr(start, end - start));
    start = scan_ = end + 1;
  }
  pending_.erase(0, start);
  scan_ = pending_.size();
}

void LineSplitter::finish() {
  if (!pending_.empty()) emit(pending_);
  pending_.clear();
  scan_ = 0;
}

void hold_output(const Run& run, std::string_view output) {
  std::string text;
  text.reserve(output.size() + 1);
  LineSplitter lines([&](std::string_view line) { text.append(line); });
  lines.feed(output);
  lines.finish();
  if (!text.empty()) run.held->pieces.push_back({true, std::move(text)});
}

void write_held(const Run& run, const HeldOutput& held) {
  for (const HeldOutput::Piece& p : held.pieces) {
    if (p.to_log && run.log_fd < 0) {
      write_out(2, p.text);
      continue;
    }
    // A piece that is not for the log stops at to_log, so log_fd may be negative here.
    if (write_out(1, p.text) && p.to_log) write_all(run.log_fd, p.text);
  }
  if (!held.err.empty()) write_out(2, held.err);
}

void log_line(const Run& run, std::string_view msg) {
  std::string line = log_stamp();
  line.append(msg);
  line.push_back('\n');
  if (run.held) {
    run.held->pieces.push_back({true, std::move(line)});
    return;
  }
  if (run.log_fd < 0) {
    write_out(2, line);
    return;
  }
  // A line that cannot reach standard output is left out of the run log too.
  if (write_out(1, line)) write_all(run.log_fd, line);
}


void out_line(const Run& run, std::string_view msg) {
  if (!run.held) return out_line(msg);
  run.held->pieces.push_back({false, std::string(msg) + "\n"});
}

namespace {

[[noreturn]] void end_run(const Run& run, std::string_view msg, int status) {
  // With run.held set this line is only queued, so whoever catches RunExit still has to write the
  // held pieces.
  log_line(run, msg);
  throw RunExit{status};
}

}  // namespace

void check_interrupt(const Run& run) {
  int sig = interrupt_signal();
  if (sig == 0) return;
  const char* abbrev = sigabbrev_np(sig);
  // SIGINT (2) gives "SIGINT" and status 130. The to_string temporary lives until the call ends,
  // so its c_str() stays valid.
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
  // Goes straight to standard error, past run.held and the run log, since no Run is at hand.
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  write_out(2, line);
  throw RunExit{2};
}
