#include "epoch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "fs.h"
#include "hard_links.h"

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

// Sets the modification time of `name` in `dirfd` to the epoch; the access
// time and a link's target stay as they are.
bool set_mtime(int dirfd, const char* name, const std::string& shown, int64_t epoch, std::string* err) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(epoch);
  times[1].tv_nsec = 0;
  if (::utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = sys_error("utimensat", shown, errno);
    return false;
  }
  return true;
}

// A later entry with several hard links: whether it is the tree's alone is
// known only once the walk has met every name in the tree.
struct Linked {
  std::vector<std::string> below;  // its components below the root
  std::string shown;
  struct stat st;
};

// What the walk needs besides the entry: the later entries with several
// hard links wait until the walk is over.
struct Clamp {
  int64_t epoch;
  HardLinks links;
  std::vector<Linked> linked;
};

bool clamp_entry(int dirfd, const char* name, const std::string& shown, std::vector<std::string>& below,
                 Clamp& c, std::string* err) {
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
    for (const std::string& child : names) {
      below.push_back(child);
      bool ok = clamp_entry(fd.get(), child.c_str(), shown + "/" + child, below, c, err);
      below.pop_back();
      if (!ok) return false;
    }
    // Changing the times of the entries leaves the directory's own time
    // alone, so the order of the two steps does not matter.
  } else if (st.st_nlink > 1) {
    c.links.count(st);
    if (later(st, c.epoch)) c.linked.push_back({below, shown, st});
    return true;
  }
  return !later(st, c.epoch) || set_mtime(dirfd, name, shown, c.epoch, err);
}

}  // namespace

bool clamp_mtimes(const std::string& root, int64_t epoch, std::string* err, std::vector<std::string>* kept,
                  int dirfd) {
  Clamp c{epoch, {}, {}};
  std::vector<std::string> below;
  if (!clamp_entry(dirfd, root.c_str(), root, below, c, err)) return false;
  UniqueFd top;
  for (const Linked& l : c.linked) {
    // A hard link shares its times with every other name of the file: one
    // outside the tree would be changed with it.
    if (c.links.outside(l.st)) {
      if (kept) kept->push_back(l.shown);
      continue;
    }
    if (l.below.empty()) {
      if (!set_mtime(dirfd, root.c_str(), l.shown, epoch, err)) return false;
      continue;
    }
    // Reached again the way the walk went: each directory without a link.
    if (top.get() < 0) {
      top.reset(::openat(dirfd, root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (top.get() < 0) {
        *err = sys_error("open", root, errno);
        return false;
      }
    }
    OpenedDir parent = open_dir_beneath(top.get(), l.below, l.below.size() - 1);
    if (parent.fd.get() < 0) {
      *err = sys_error("open", parent_dir(l.shown), parent.errnum);
      return false;
    }
    if (!set_mtime(parent.fd.get(), l.below.back().c_str(), l.shown, epoch, err)) return false;
  }
  return true;
}
