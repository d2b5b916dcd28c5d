#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "fs.h"
#include "interrupt.h"

namespace {

std::string two_digits(long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string megabytes(long long bytes) {
  long long tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

void draw(const std::string& text) { write_all(1, "\r" + text + "\033[K"); }

}  // namespace

std::string progress_text(long long written, long long input, double seconds) {
  long secs = static_cast<long>(seconds);
  long long rate = seconds > 0 ? static_cast<long long>(static_cast<double>(written) / seconds) : 0;
  return "sıkıştırılıyor: " + megabytes(written) + " MB yazıldı, " + std::to_string(secs / 60) + ":" +
         two_digits(secs % 60) + ", " + megabytes(rate) + " MB/sn (girdi " + megabytes(input) + " MB)";
}

CompressProgress::CompressProgress(const std::string& input, const std::string& out) : output(out) {
  if (!::isatty(1)) return;
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) return;
  total = st.st_size;
  // The thread must never take an interrupt meant for the run's children:
  // it is started with them blocked and keeps that mask.
  InterruptBlock block;
  worker = std::thread([this] {
    auto start = std::chrono::steady_clock::now();
    auto next_draw = start;
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      // Look often until the compressor has made its output (its trace
      // line is out by then), then redraw once a second.
      auto now = std::chrono::steady_clock::now();
      if (now >= next_draw) {
        struct stat out_st;
        if (::stat(output.c_str(), &out_st) == 0) {
          draw(progress_text(out_st.st_size, total, std::chrono::duration<double>(now - start).count()));
          shown = true;
          next_draw = now + std::chrono::seconds(1);
        }
      }
      cv.wait_for(lock, std::chrono::milliseconds(shown ? 1000 : 50));
    }
  });
}

CompressProgress::~CompressProgress() {
  if (!worker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  worker.join();
  if (shown) write_all(1, "\r\033[K");
}
