#include "progress.h"

#include "interrupt.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "fs.h"
#include "log.h"

namespace {

std::vector<long> numeric_entries(const std::string& dir) {
  std::vector<long> out;
  std::vector<std::string> names;
  int err = 0;
  list_dir(dir, &names, &err);  // a process gone meanwhile has no entries
  for (const std::string& name : names) {
    char* end = nullptr;
    long n = strtol(name.c_str(), &end, 10);
    if (!name.empty() && *end == '\0') out.push_back(n);
  }
  return out;
}

// Parent of `pid` from /proc/PID/stat ("pid (comm) state ppid ..."; the
// command name may hold blanks and parentheses, so it is skipped from the
// last ")").
long parent_of(long pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat, nullptr)) return -1;
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return strtol(stat.c_str() + close + 4, nullptr, 10);
}

std::string two_digits(long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string megabytes(long long bytes) {
  long long tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

void draw(const std::string& text) { write_all(1, "\r" + text + "\033[K"); }

}  // namespace

std::string progress_text(long long done, long long total, long seconds) {
  long long pct = total > 0 ? done * 100 / total : 0;
  if (pct > 100) pct = 100;
  return "sıkıştırılıyor: %" + std::to_string(pct) + " (" + megabytes(done) + "/" + megabytes(total) + " MB) " +
         std::to_string(seconds / 60) + ":" + two_digits(seconds % 60);
}

long long read_position(const std::string& path) {
  std::map<long, std::vector<long>> children;
  for (long pid : numeric_entries("/proc")) children[parent_of(pid)].push_back(pid);
  std::vector<long> todo = children[getpid()];
  std::set<long> seen;
  while (!todo.empty()) {
    long pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    for (long c : children[pid]) todo.push_back(c);
    std::string base = "/proc/" + std::to_string(pid);
    for (long fd : numeric_entries(base + "/fd")) {
      char target[PATH_MAX];
      ssize_t n = ::readlink((base + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      if (n <= 0 || path.compare(0, std::string::npos, target, static_cast<size_t>(n)) != 0) continue;
      std::string info;
      if (!read_file(base + "/fdinfo/" + std::to_string(fd), &info, nullptr)) continue;
      size_t p = info.find("pos:");
      if (p != std::string::npos) return strtoll(info.c_str() + p + 4, nullptr, 10);
    }
  }
  return -1;
}

CompressProgress::CompressProgress(const std::string& in) {
  if (!::isatty(1)) return;
  char real[PATH_MAX];
  input = ::realpath(in.c_str(), real) ? real : in;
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
      // Look often until the compressor shows up (its trace line is out by
      // then), then redraw once a second.
      auto now = std::chrono::steady_clock::now();
      if (now >= next_draw) {
        long long pos = read_position(input);
        if (pos >= 0) {
          long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
          draw(progress_text(pos, total, secs));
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
