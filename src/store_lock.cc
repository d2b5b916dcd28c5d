#include "store_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "log.h"

namespace {

// One file per entry name, "/" and "%" escaped, so that names with folders
// need no folders of locks.
std::string lock_file_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return out + ".lock";
}

}  // namespace

void StoreLock::release() {
  if (fd.get() >= 0) ::flock(fd.get(), LOCK_UN);
  fd.reset();
}

bool lock_store_entry(const Run& run, const std::string& store, StoreLock* lock, std::string* err,
                      bool required) {
  lock->release();
  if (store.size() <= run.sources_dir.size() || store.compare(0, run.sources_dir.size(), run.sources_dir) != 0)
    return true;
  // Beside the store, which holds sources only; inside it when its parent
  // cannot be written (a store of its own in a directory of the system's).
  const std::string name = lock_file_name(store.substr(run.sources_dir.size()));
  std::string path;
  int fd = -1, open_errno = 0;
  for (const std::string& dir : {run.sources_dir.substr(0, run.sources_dir.size() - 1) + ".kilitler",
                                 run.sources_dir + ".kilitler"}) {
    path = dir + "/" + name;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0 && errno == ENOENT && make_dirs(dir, 0777))
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd >= 0) break;
    open_errno = errno;
  }
  if (fd < 0) {
    if (!required) return true;
    *err = "kaynak kilidi açılamadı: " + sys_error("open", path, open_errno);
    return false;
  }
  UniqueFd held(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    log_line(run, "başka bir ruvd çalışması " + store + " kaynağını alıyor; bitmesi bekleniyor");
    // Polled, so that an interrupt ends the wait whatever thread it reaches.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        *err = "kaynak kilidi alınamadı: " + sys_error("flock", path, errno);
        return false;
      }
      if (!pause_unless_interrupted(50)) {
        *err = "kaynak kilidi beklenirken çalışma durduruldu";
        return false;
      }
    }
  }
  lock->fd = std::move(held);
  return true;
}

