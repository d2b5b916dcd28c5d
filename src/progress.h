// Progress of a long compression on a terminal: lzip -9 can run for minutes
// on a large package with nothing else on the screen.
#ifndef RUVD_PROGRESS_H_
#define RUVD_PROGRESS_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// While it lives, and only when standard output is a terminal, shows on one
// line, redrawn in place about once a second, how much the compressor has
// written to `output` so far, the time so far and the rate, with the size of
// `input`. (What the compressor has read says nothing: it reads its whole
// input at once.) The line is cleared when the object goes. It is written to
// the terminal alone, never to the run log.
struct CompressProgress {
  CompressProgress(const std::string& input, const std::string& output);
  ~CompressProgress();
  CompressProgress(const CompressProgress&) = delete;
  CompressProgress& operator=(const CompressProgress&) = delete;

  std::string output;
  long long total = 0;
  bool shown = false;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread worker;
};

// The text of one redraw, `seconds` after the start:
// "sıkıştırılıyor: 12,3 MB yazıldı, 0:07, 1,8 MB/sn (girdi 29,0 MB)".
std::string progress_text(long long written, long long input, double seconds);

#endif  // RUVD_PROGRESS_H_
