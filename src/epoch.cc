#include "epoch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "fs.h"

EpochParse parse_epoch(const std::string& text, int64_t* out) {
  if (text.empty()) return EpochParse::NotNumber;
  // time_t is 64 bits here; GNU tar writes larger times in base 256 anyway,
  // the limit only keeps the arithmetic below from overflowing.
  const int64_t max = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  bool large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return EpochParse::NotNumber;
    int d = c - '0';
    if (v > (max - d) / 10) large = true;
    if (!large) v = v * 10 + d;
  }
  if (large) return EpochParse::TooLarge;
  *out = v;
  return EpochParse::Ok;
}

namespace {

bool later(const struct stat& st, int64_t epoch) {
  return st.st_mtim.tv_sec > epoch || (st.st_mtim.tv_sec == epoch && st.st_mtim.tv_nsec > 0);
}

using InodeId = std::pair<dev_t, ino_t>;

// What the walk needs besides the entry: in the first pass it counts the
// tree's names of each entry with several hard links, in the second it
// clamps, leaving out the entries with names outside the tree.
struct Clamp {
  int64_t epoch;
  bool counting;
  std::map<InodeId, nlink_t> names;
  std::vector<std::string>* kept;
};

bool clamp_entry(int dirfd, const char* name, const std::string& shown, Clamp& c, std::string* err) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = sys_error("stat", shown, errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    // Opened without following a link, so a link swapped in for the
    // directory cannot lead the walk out of the tree.
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      *err = sys_error("open", shown, errno);
      return false;
    }
    std::vector<std::string> names;
    if (!list_dir_fd(fd.get(), shown, &names, err, "readdir")) return false;
    for (const std::string& child : names)
      if (!clamp_entry(fd.get(), child.c_str(), shown + "/" + child, c, err)) return false;
    // Changing the times of the entries leaves the directory's own time
    // alone, so the order of the two steps does not matter.
  } else if (st.st_nlink > 1) {
    // A hard link shares its times with every other name of the file: one
    // outside the tree would be changed with it.
    InodeId id{st.st_dev, st.st_ino};
    if (c.counting) {
      ++c.names[id];
      return true;
    }
    if (c.names[id] < st.st_nlink) {
      if (later(st, c.epoch) && c.kept) c.kept->push_back(shown);
      return true;
    }
  }
  if (c.counting || !later(st, c.epoch)) return true;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(c.epoch);
  times[1].tv_nsec = 0;
  if (::utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = sys_error("utimensat", shown, errno);
    return false;
  }
  return true;
}

}  // namespace

bool clamp_mtimes(const std::string& root, int64_t epoch, std::string* err, std::vector<std::string>* kept,
                  int dirfd) {
  Clamp c{epoch, true, {}, kept};
  if (!clamp_entry(dirfd, root.c_str(), root, c, err)) return false;
  c.counting = false;
  return clamp_entry(dirfd, root.c_str(), root, c, err);
}
