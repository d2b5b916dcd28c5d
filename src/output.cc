#include "output.h"

#include <unistd.h>

#include <algorithm>

#include "console.h"
#include "fs.h"
#include "log.h"

namespace {

constexpr size_t kLogBufSize = 4096;

// The run log's copy of a streamed run, written in blocks of kLogBufSize.
struct LogBuffer {
  int fd;
  std::string buf;
  void add(std::string_view s) {
    while (!s.empty()) {
      size_t take = std::min(kLogBufSize - buf.size(), s.size());
      buf.append(s.substr(0, take));
      s.remove_prefix(take);
      if (buf.size() == kLogBufSize) flush();
    }
  }
  void flush() {
    if (fd >= 0 && !buf.empty()) write_all(fd, buf);
    buf.clear();
  }
};

// The lines of a command's output, each to standard output and the run log.
LineSplitter line_writer(LogBuffer* log) {
  return LineSplitter([log](std::string_view line) {
    write_out(1, line);
    log->add(line);
  });
}

// What a command printed last, kept for telling what went wrong.
constexpr size_t kOutputTail = 64 * 1024;

void keep_tail(std::string* tail, std::string_view data) {
  if (!tail) return;
  tail->append(data);
  if (tail->size() > 2 * kOutputTail) tail->erase(0, tail->size() - kOutputTail);
}

}  // namespace

// Reads the child's one output to its end, line by line to standard output
// and the run log (or, for work held back, into run.held in the same form),
// then waits for it. False with *err the failure's text when it failed;
// *tail, when given, gets the end of what it printed.
bool stream_output_ok(const Run& run, Child* c, std::string* err, std::string* tail) {
  if (run.held) {
    collect_outputs({c}, [&](size_t, size_t, std::string_view data) {
      c->output[0].append(data);
      keep_tail(tail, data);
    });
    bool ok = finish_child(c, err);
    hold_output(run, c->output[0]);
    return ok;
  }
  if (run.log_fd >= 0) fdatasync(run.log_fd);
  LogBuffer log{run.log_fd, {}};
  log.buf.reserve(kLogBufSize);
  LineSplitter lines = line_writer(&log);
  collect_outputs({c}, [&](size_t, size_t, std::string_view data) {
    lines.feed(data);
    keep_tail(tail, data);
  });
  lines.finish();
  bool ok = finish_child(c, err);
  log.flush();
  return ok;
}

// The same, a failure ending the run.
void stream_output(const Run& run, Child* c) {
  std::string err;
  if (!stream_output_ok(run, c, &err, nullptr)) fatal(run, "Çalıştırma betik hatası:" + err);
}

// What stream_output writes for a child whose output was read in full.
void write_output(const Run& run, std::string_view output) {
  if (run.held) {
    hold_output(run, output);
    return;
  }
  if (run.log_fd >= 0) fdatasync(run.log_fd);
  LogBuffer log{run.log_fd, {}};
  log.buf.reserve(kLogBufSize);
  LineSplitter lines = line_writer(&log);
  lines.feed(output);
  lines.finish();
  log.flush();
}
