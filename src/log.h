// Output of a run: logger lines, plain standard-output lines, and the two
// ways a run ends early (the fatal log line and the abort).
#ifndef RUVD_LOG_H_
#define RUVD_LOG_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "run.h"

// Thrown to end the run; ruvd_main catches it and returns `status`. Work
// on another thread catches it there and hands it to the thread waiting for
// that work, which throws it on.
struct RunExit {
  int status;
};

// Lines held back while work runs beside other work: what it would have
// written, in order, each piece to standard output and (`to_log`) the run log.
struct HeldOutput {
  struct Piece {
    bool to_log;
    std::string text;
  };
  std::vector<Piece> pieces;
  std::string err;  // what it would have written to standard error
};

// Cuts a command's output, as it arrives, into the lines a streamed run
// writes: each ending in a line feed, a carriage return before it dropped,
// and a last line without one completed by finish(). `on_line` gets each
// line with its line feed; the text it is given lives until the next line.
struct LineSplitter {
  explicit LineSplitter(std::function<void(std::string_view line)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view data);
  void finish();

 private:
  void emit(std::string_view line);
  std::function<void(std::string_view)> on_line_;
  std::string pending_, line_;
  size_t scan_ = 0;  // pending_[0, scan_) holds no line feed
};

// Adds a streamed command's output to run.held, in the lines a streamed run
// writes (LineSplitter).
void hold_output(const Run& run, std::string_view output);

// Writes what `held` kept, as it would have been written at the time.
void write_held(const Run& run, const HeldOutput& held);

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string log_stamp();

// A logger line: to standard error until the run log is open, then to
// standard output and the run log, one write each.
void log_line(const Run& run, std::string_view msg);

// out_line(msg) (console.h), held in run.held when that is set.
void out_line(const Run& run, std::string_view msg);

// The one way a warning is written: each text as a logger line "uyarı: TEXT".
// With RUVD_STRICT on, warnings end the run: after the warning lines comes
// the fatal line. Called on the run's own thread.
void log_warnings(const Run& run, const std::vector<std::string>& warnings);
void log_warning(const Run& run, std::string_view warning);

// The fatal log line, then exit status 1. During a stage (run.stage set) a
// line naming the stage and the run log comes just before it.
[[noreturn]] void fatal(const Run& run, std::string_view msg);

// When an interrupt signal has arrived: the fatal line naming it, then exit
// status 128 + the signal's number. Otherwise nothing.
void check_interrupt(const Run& run);

// The abort: `text` on standard error, then exit status 2.
[[noreturn]] void abort_run(std::string_view text);

#endif  // RUVD_LOG_H_
