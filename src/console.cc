/*
 * Writes in a loop until all bytes are out; once an interrupt is recorded, each piece must first
 * pass a poll that does not wait.
 */
#include "console.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "interrupt.h"

bool write_out(int fd, std::string_view data) {
  while (!data.empty()) {
    size_t chunk = data.size();
    if (interrupt_signal() != 0) {
      // Only what the reader has room for, in pieces a pipe takes whole.
      struct pollfd p {fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
      chunk = std::min<size_t>(chunk, PIPE_BUF);
    }
    ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      // The retry asks interrupt_signal again, so a write broken off by the interrupt continues in
      // polled pieces.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void out_line(std::string_view msg) {
  std::string line(msg);
  line.push_back('\n');
  write_out(1, line);
}
