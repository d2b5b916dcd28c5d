#include "jobserver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "text.h"

namespace {

// A descriptor this process got from its parent as a pipe end: open, a FIFO
// and not close-on-exec (everything ruvd opens itself is close-on-exec, so
// a descriptor of its own can never pass for the jobserver's).
bool inherited_pipe(int fd) {
  if (fd < 3) return false;
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC)) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool parse_fd(const std::string& text, int* fd) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *fd = atoi(text.c_str());
  return true;
}

// The value of a jobserver word, or nullopt when `word` is none.
std::optional<std::string> auth_value(const std::string& word) {
  for (const char* prefix : {"--jobserver-auth=", "--jobserver-fds="})
    if (word.rfind(prefix, 0) == 0) return word.substr(std::string(prefix).size());
  return std::nullopt;
}

}  // namespace

Jobserver find_jobserver(const char* makeflags) {
  Jobserver j;
  if (!makeflags) return j;
  j.makeflags = makeflags;
  std::vector<std::string> words = split_all(makeflags, " ");
  bool named = false, usable = false;
  for (const std::string& w : words) {
    std::optional<std::string> v = auth_value(w);
    if (!v) continue;
    named = true;
    j.fds.clear();
    usable = false;
    if (v->rfind("fifo:", 0) == 0) {
      struct stat st;
      usable = stat(v->c_str() + 5, &st) == 0 && S_ISFIFO(st.st_mode);
      continue;
    }
    size_t comma = v->find(',');
    int r = -1, wfd = -1;
    if (comma != std::string::npos && parse_fd(v->substr(0, comma), &r) && parse_fd(v->substr(comma + 1), &wfd) &&
        inherited_pipe(r) && inherited_pipe(wfd)) {
      usable = true;
      j.fds = {r, wfd};
    }
  }
  if (!named || usable) return j;
  // The jobserver is gone (the outer make's rule was not marked as one that
  // runs make): without its words the recipes' make neither warns nor takes
  // a -j that was only meant as the outer make's.
  j.fds.clear();
  std::string kept;
  for (const std::string& w : words) {
    if (w.empty() || auth_value(w) || w == "-j" || (w.rfind("-j", 0) == 0 && w.find_first_not_of("0123456789", 2) == std::string::npos))
      continue;
    kept += (kept.empty() ? "" : " ") + w;
  }
  j.changed = true;
  if (kept.empty())
    j.makeflags.reset();
  else
    j.makeflags = kept;
  return j;
}
