// Progress of a long compression on a terminal: lzip -9 can run for minutes
// on a large package with nothing else on the screen.
#ifndef RUVD_PROGRESS_H_
#define RUVD_PROGRESS_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// While it lives, and only when standard output is a terminal, shows on one
// line, redrawn in place about once a second, how much of `input` the
// compressor (a process below this one that has it open) has read and the
// time so far. The line is cleared when the object goes. It is written to
// the terminal alone, never to the run log.
struct CompressProgress {
  explicit CompressProgress(const std::string& input);
  ~CompressProgress();
  CompressProgress(const CompressProgress&) = delete;
  CompressProgress& operator=(const CompressProgress&) = delete;

  std::string input;
  long long total = 0;
  bool shown = false;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread worker;
};

// The text of one redraw: "sıkıştırılıyor: %42 (12,3/29,0 MB) 0:07".
std::string progress_text(long long done, long long total, long seconds);

// The read position in `path` (an absolute path) of a process below this
// one that has it open, from /proc/PID/fdinfo; -1 when none has.
long long read_position(const std::string& path);

#endif  // RUVD_PROGRESS_H_
