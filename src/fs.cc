/*
 * Wraps the POSIX file calls for reading, writing, removing, walking and resolving paths. The
 * functions that can fail mostly return false, or an empty descriptor, and put one line made by
 * sys_error into an optional err. Where a `base` is taken, it is put before the path for the
 * system call only, so messages and callbacks show the path without it. Removal and the opening of
 * directories beneath a root go from descriptor to descriptor without following links, while the
 * path resolvers work on text and look up entries as they go.
 */
#include "fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "console.h"


bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Not the negation of path_exists: a path that cannot be examined, say for lack of permission, is
// neither existing nor missing here.
bool path_missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string sys_error(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + strerror(err);
}

// Appends the entry names without "." and ".." and sorts the whole vector, so callers see a stable
// order. After a read error the names found so far stay in `names`, although the result is false.
bool list_dir_fd(int fd, const std::string& shown, std::vector<std::string>* names, std::string* err,
                 const char* op) {
  // fdopendir takes the descriptor over; the caller keeps its own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  int e = errno;
  // The duplicate shares its read position with the caller's descriptor, so without the rewind a
  // second listing would begin where the first one ended.
  if (d) {
    ::rewinddir(d);
    // readdir returns null at the end and on an error alike; only an errno that was zero
    // beforehand tells them apart.
    errno = 0;
    while (struct dirent* entry = readdir(d)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      names->push_back(entry->d_name);
    }
    e = errno;
    closedir(d);
    std::sort(names->begin(), names->end());
  } else if (own >= 0) {
    ::close(own);
  }
  if (d && e == 0) return true;
  if (err) *err = sys_error(op, shown, e);
  return false;
}

bool list_dir(const std::string& path, std::vector<std::string>* names, std::string* err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (err) *err = sys_error("open", path, errno);
    return false;
  }
  return list_dir_fd(fd.get(), path, names, err);
}

namespace {

// A walk that starts at "." or "" reports "a/b" rather than "./a/b" or "/a/b".
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// Removes an entry and, for a directory, what is below it, each level relative to the open
// descriptor of its parent. An entry that is already gone counts as removed. `shown` serves the
// messages only.
bool remove_at(int dirfd, const std::string& name, const std::string& shown, std::string* err) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    if (err) *err = sys_error("lstat", shown, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      if (err) *err = sys_error("unlinkat", shown, errno);
      return false;
    }
    return true;
  }
  // O_NOFOLLOW makes the open fail if the directory was replaced by a link after the fstatat, so
  // the removal does not wander into the link's target.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // An unreadable but empty directory can still be removed.
    int e = errno;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return true;
    if (err) *err = sys_error("open", shown, e);
    return false;
  }
  std::vector<std::string> names;
  bool ok = list_dir_fd(fd.get(), shown, &names, err);
  // The call stands before "&& ok" so that the remaining entries are still removed after a
  // failure. Once ok is false the children get a null err, which keeps the first message.
  for (const std::string& n : names) ok = remove_at(fd.get(), n, shown + "/" + n, ok ? err : nullptr) && ok;
  // After a failed child this usually fails too, because the directory is not empty; the child's
  // message is then kept.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (err && ok) *err = sys_error("unlinkat", shown, errno);
    return false;
  }
  return ok;
}

namespace {

// Visits a path before its children, and a false from fn ends the whole walk, not just this
// branch. An lstat failure reaches fn with a zeroed stat and the error text. A directory that
// cannot be listed is reported twice, first as a normal entry and then with the error.
bool walk_rec(const std::string& path, const WalkFn& fn, const std::string& base) {
  struct stat st;
  if (::lstat((base + path).c_str(), &st) != 0) {
    struct stat none{};
    return fn(path, none, sys_error("lstat", base + path, errno));
  }
  if (!fn(path, st, "")) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  std::vector<std::string> names;
  std::string err;
  if (!list_dir(base + path, &names, &err)) return fn(path, st, err);
  for (const auto& n : names)
    if (!walk_rec(join(path, n), fn, base)) return false;
  return true;
}

}  // namespace

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name. A
// path ending in a slash gives an empty name.
std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool remove_tree(const std::string& path, std::string* err) {
  // Strip trailing slashes so a link given as "link/" is removed, not followed.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return true;
  std::string parent = parent_dir(p);
  std::string name = last_name(p);
  // "/" leaves an empty name here. Like "." and "..", it names no entry that could be unlinked
  // from its parent.
  if (name.empty() || name == "." || name == "..") {
    if (err) *err = sys_error("unlinkat", p, EINVAL);
    return false;
  }
  int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    // Without the parent there is nothing to remove, which is success as in remove_at.
    if (errno == ENOENT) return true;
    if (err) *err = sys_error("open", parent, errno);
    return false;
  }
  bool ok = remove_at(dirfd, name, p, err);
  ::close(dirfd);
  return ok;
}

// Creates each leading part in turn: "a/b/c" makes "a", "a/b" and "a/b/c". Parts that already
// exist keep their mode, and directories made before a failure stay.
bool make_dirs(const std::string& path, mode_t mode, std::string* err) {
  auto fail = [&](int e) {
    if (err) *err = sys_error("mkdir", path, e);
    return false;
  };
  if (path.empty()) return fail(ENOENT);
  std::string cur;
  size_t i = 0;
  struct stat st;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    // An absolute path yields an empty first part, which is skipped. EEXIST passes even for a
    // file, since the next mkdir below it or the final stat then fails.
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      // Made meanwhile by someone else is as good; otherwise the stat tells
      // why when it fails too (a missing or unreachable parent).
      int e = errno;
      if (::stat(cur.c_str(), &st) != 0) return fail(errno);
      if (!S_ISDIR(st.st_mode)) return fail(e);
    }
    i = j + 1;
  }
  // The last mkdir found an entry there (EEXIST): it must be a directory.
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  return S_ISDIR(st.st_mode) || fail(EEXIST);
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the other
// 6. Empty data succeeds without a write.
bool write_all(int fd, std::string_view data, const std::string& shown, std::string* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = sys_error("write", shown, errno);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Reads from the current position to the end with no size limit. What `data` held before is
// dropped, and after an error it keeps the bytes read so far.
bool read_fd(int fd, const std::string& shown, std::string* data, std::string* err) {
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = sys_error("read", shown, errno);
      return false;
    }
    if (n == 0) return true;
    data->append(buf, static_cast<size_t>(n));
  }
}

bool read_file(const std::string& path, std::string* data, std::string* err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (err) *err = sys_error("open", path, errno);
    return false;
  }
  return read_fd(fd.get(), path, data, err);
}

std::string file_kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "an entry of unknown kind";
  }
}

// Opens first and checks the type on the descriptor afterwards, so what was checked is what the
// caller reads, even if the name is replaced meanwhile. The caller owns the result, and a negative
// descriptor means failure.
UniqueFd open_regular_at(int dirfd, const std::string& name, const std::string& shown, LinkRule links,
                         std::string* err) {
  // O_NONBLOCK keeps the open of a FIFO without writer (or of a device that
  // waits for a carrier) from blocking; the fstat then turns it away.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == LinkRule::NoFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(dirfd, name.c_str(), flags));
  if (fd.get() < 0) {
    int e = errno;
    struct stat st;
    // A link refused by O_NOFOLLOW (ELOOP) and a socket (ENXIO) are told by
    // what they are.
    int at = links == LinkRule::NoFollow ? AT_SYMLINK_NOFOLLOW : 0;
    // If the second look finds a regular file, or fails itself, the error of the open is reported
    // instead.
    if ((e == ELOOP || e == ENXIO) && ::fstatat(dirfd, name.c_str(), &st, at) == 0 && !S_ISREG(st.st_mode)) {
      if (err) *err = "open " + shown + ": not a regular file but " + file_kind(st.st_mode);
    } else if (err) {
      *err = sys_error("open", shown, e);
    }
    return UniqueFd();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    if (err) *err = sys_error("fstat", shown, errno);
    return UniqueFd();
  }
  if (S_ISDIR(st.st_mode)) {
    // What reading it would tell.
    if (err) *err = sys_error("read", shown, EISDIR);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    if (err) *err = "open " + shown + ": not a regular file but " + file_kind(st.st_mode);
    return UniqueFd();
  }
  // Not being able to drop it leaves a regular file as readable as before.
  drop_nonblock(fd.get(), shown, nullptr);
  return fd;
}

bool drop_nonblock(int fd, const std::string& shown, std::string* err) {
  int fl = ::fcntl(fd, F_GETFL);
  // Only O_NONBLOCK is cleared; the other status flags are written back as they were read.
  if (fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) return true;
  if (err) *err = sys_error("fcntl", shown, errno);
  return false;
}

bool read_regular_at(int dirfd, const std::string& name, const std::string& shown, LinkRule links,
                     size_t limit, std::string* data, std::string* err) {
  data->clear();
  UniqueFd fd = open_regular_at(dirfd, name, shown, links, err);
  if (fd.get() < 0) return false;
  const std::string too_large = "read " + shown + ": larger than " + std::to_string(limit) + " bytes";
  struct stat st;
  // Turns a file that is already too large away before any of it is read.
  if (::fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
    if (err) *err = too_large;
    return false;
  }
  if (st.st_size > 0) data->reserve(static_cast<size_t>(st.st_size));
  // The file may grow while it is read: the limit holds for what is read.
  char buf[65536];
  for (;;) {
    // data->size() never exceeds limit, so this cannot wrap. One byte more than the room is asked
    // for to tell a full file from a larger one: with limit 10 and 10 bytes held, room is 0 and
    // one byte is requested; 0 bytes back is success, 1 byte is too large.
    size_t room = limit - data->size();
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room + 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = sys_error("read", shown, errno);
      return false;
    }
    if (n == 0) return true;
    if (static_cast<size_t>(n) > room) {
      if (err) *err = too_large;
      return false;
    }
    data->append(buf, static_cast<size_t>(n));
  }
}

bool read_regular_file(const std::string& path, LinkRule links, size_t limit, std::string* data,
                       std::string* err) {
  return read_regular_at(AT_FDCWD, path, path, links, limit, data, err);
}

bool write_and_close(UniqueFd fd, const std::string& path, const std::string& data, std::string* err) {
  bool ok = write_all(fd.get(), data, path, err);
  // Some file systems report a failed write only at close, so its result counts. release() gives
  // the descriptor up first, or the destructor would close it a second time. The close runs even
  // after a failed write, whose message then stays.
  if (::close(fd.release()) != 0 && ok) {
    if (err) *err = sys_error("write", path, errno);
    ok = false;
  }
  return ok;
}

// Overwrites in place: a link at the path is followed, and an existing file keeps its inode and
// its mode, since `mode` applies only to a file created here.
bool write_file(const std::string& path, const std::string& data, mode_t mode, std::string* err,
                const std::string& base) {
  UniqueFd fd(::open((base + path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    if (err) *err = sys_error("open", path, errno);
    return false;
  }
  return write_and_close(std::move(fd), path, data, err);
}

bool unlink_non_dir(const std::string& path, std::string* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    if (err) *err = sys_error("lstat", path, errno);
    return false;
  }
  // A directory is left alone and still counts as success, so true does not mean that the path is
  // free.
  if (S_ISDIR(st.st_mode) || ::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  if (err) *err = sys_error("unlink", path, errno);
  return false;
}

// Unlinking the old name first gives the new file its own inode, so other hard links and processes
// that have the old file open keep its content, and `mode` takes effect. The result of the unlink
// is not looked at, because the open decides.
UniqueFd open_fresh(const std::string& path, mode_t mode, std::string* err, const std::string& base) {
  // A link or a directory that could not be removed makes the open fail.
  unlink_non_dir(base + path);
  UniqueFd fd(::open((base + path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0 && err) *err = sys_error("open", path, errno);
  return fd;
}

bool write_fresh_file(const std::string& path, const std::string& data, mode_t mode, std::string* err,
                      const std::string& base) {
  UniqueFd fd = open_fresh(path, mode, err, base);
  return fd.get() >= 0 && write_and_close(std::move(fd), path, data, err);
}

// Takes a directory as well as a file, since a read-only descriptor is enough for fsync. Syncing
// the directory is what makes a rename or a new entry in it last through a crash.
bool sync_path(const std::string& path, std::string* err, const std::string& base) {
  int fd = ::open((base + path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = sys_error("open", path, errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok && err) *err = sys_error("fsync", path, errno);
  ::close(fd);
  return ok;
}

// rename replaces an existing file at `to` in one step, so readers see either the old or the new
// one. It works only within one file system.
bool rename_path(const std::string& from, const std::string& to, std::string* err, const std::string& base) {
  if (::rename((base + from).c_str(), (base + to).c_str()) == 0) return true;
  if (err) *err = sys_error("rename", from + " " + to, errno);
  return false;
}

std::string part_name(const std::string& path) { return path + ".part." + std::to_string(::getpid()); }

// Removes what part_name left behind for processes that no longer run. For "x.tar" a leftover
// "x.tar.part.1234" goes once no process 1234 exists. Removal errors are ignored.
void remove_stale_parts(const std::string& path) {
  std::string dir = parent_dir(path);
  std::string prefix = last_name(path) + ".part.";
  std::vector<std::string> names;
  if (!list_dir(dir, &names, nullptr)) return;
  for (const std::string& n : names) {
    if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = n.substr(prefix.size());
    // Nine digits at most keep the number within a 32-bit pid_t and stol from throwing; other
    // suffixes are not names made by part_name.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Zero is excluded because kill would address the own process group. Signal 0 only probes:
    // success means that the process lives, and EPERM that it lives under another user.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) continue;
    remove_tree(dir + "/" + n);
  }
}

std::string current_dir(const char* pwd) {
  if (pwd && pwd[0] == '/') {
    struct stat a, b;
    // `pwd` is used only if it is the same directory as ".", by device and inode. It keeps the
    // links in the path the user came by, which getcwd would resolve.
    if (::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      return pwd;
  }
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf)) return buf;
  return "";
}

// Works on the text alone, so "link/.." becomes "." wherever the link leads. "a/../../b" gives
// "../b": the first ".." removes "a", the second has nothing to remove and is kept. In
// "/a/../../b" the second is dropped, as nothing lies above the root, which gives "/b".
std::string clean_path(const std::string& path) {
  if (path.empty()) return ".";
  bool abs = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

void walk_tree(const std::string& root, const WalkFn& fn, const std::string& base) { walk_rec(root, fn, base); }

// Compares text, so the two paths should be in the same cleaned form; `outer` must not end in a
// slash unless it is "/". The test for the slash keeps "/ab" from counting as inside "/a".
bool path_within(const std::string& inner, const std::string& outer) {
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            inner[outer.size()] == '/');
}

bool real_path(const std::string& path, std::string* out, std::string* err) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    if (err) *err = sys_error("realpath", path, errno);
    return false;
  }
  *out = buf;
  return true;
}

// realpath(3) of the longest part of `path` that exists, with the missing
// rest appended as text: a missing component cannot be a link, so a ".."
// after it only undoes it.
bool resolve_existing(const std::string& path, std::string* out, std::string* err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) {
    *out = buf;
    return true;
  }
  if (errno != ENOENT) {
    if (err) *err = sys_error("realpath", path, errno);
    return false;
  }
  // Resolves the part before the last slash by recursion and then adds the last name. With only
  // "/srv" existing, "/srv/x/y" goes down to "/srv" and comes back as "/srv/x" and then
  // "/srv/x/y".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    // Only a missing name right below the root or the current directory is left.
    std::string base = slash == 0 ? "/" : ".";
    if (!::realpath(base.c_str(), buf)) {
      if (err) *err = sys_error("realpath", base, errno);
      return false;
    }
    *out = buf;
  } else if (!resolve_existing(path.substr(0, slash), out, err)) {
    return false;
  }
  std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (last == "..") {
    size_t s = out->rfind('/');
    // At "/x" the slash is at 0, and one character is kept so that the result is "/" and not
    // empty.
    out->resize(s == 0 ? 1 : s);
  } else if (!last.empty() && last != ".") {
    if (out->back() != '/') out->push_back('/');
    *out += last;
  }
  return true;
}

// Resolves the parent but adds the last name as it stands, so a tree that is itself a link gives
// the link's own path and not its target.
bool tree_real_path(const std::string& path, std::string* real, std::string* err) {
  std::string p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "/opt/x/./" loses its slash, then the "/.", and ends as "/opt/x". Otherwise the last name
    // would be "." and the link would be followed.
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
      p.resize(p.size() - 2);
      if (p.empty()) p = "/";
      continue;
    }
    break;
  }
  if (p == ".") p = "";
  if (p.empty()) return resolve_existing(".", real, err);
  std::string last = last_name(p);
  // A last component ".." leaves no name of its own: the tree is the real
  // directory it leads to.
  if (last == "..") return resolve_existing(p, real, err);
  if (!resolve_existing(parent_dir(p), real, err)) return false;
  if (real->back() != '/') real->push_back('/');
  *real += last;
  return true;
}

// Refuses any "..", even in "a/../b", which would stay inside: if "a" is a link, the ".." leads
// elsewhere. A name such as "a..b" passes.
bool relative_inside(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  for (const std::string& c : split_components(path))
    if (c == "..") return false;
  return true;
}

// Empty components vanish, so "/a//b/" gives "a" and "b". The result no longer tells whether the
// path was absolute; callers that care look at the first character.
std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Opens the directory named by the first `count` components, which must not exceed comps.size().
// With a count of 0 the result is a duplicate of rootfd, which stays with the caller. On failure
// the descriptor is empty and the errno stands beside it.
OpenedDir open_dir_beneath(int rootfd, const std::vector<std::string>& comps, size_t count) {
  UniqueFd fd(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return {UniqueFd(), errno};
  for (size_t k = 0; k < count; ++k) {
    if (comps[k] == ".") continue;
    if (comps[k] == "..") return {UniqueFd(), EXDEV};
    // Opening one component at a time applies O_NOFOLLOW to each; on a whole path it would guard
    // only the last one.
    UniqueFd next(::openat(fd.get(), comps[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return {UniqueFd(), errno};
    fd = std::move(next);
  }
  return {std::move(fd), 0};
}

// Resolves links, the last component's too, as if the tree were the root. For "usr/lib/x" with
// usr/lib linking to "../lib64", "usr" is done, the link queues ".." and "lib64" before "x", ".."
// removes "usr", and the result is "lib64/x". `out` is set only on success, and `missing` only
// when lookup finds no entry.
bool resolve_tree_path(const std::string& rel, const TreeLookup& lookup, std::string* out, std::string* missing) {
  std::vector<std::string> done;               // resolved components, none a link
  std::vector<std::string> todo = split_components(rel);
  std::reverse(todo.begin(), todo.end());      // a stack: back() is the next component
  int hops = 0;
  if (missing) missing->clear();
  while (!todo.empty()) {
    std::string c = todo.back();
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // A ".." at the top of the tree stays there, as it does at "/".
      if (!done.empty()) done.pop_back();
      continue;
    }
    std::string cand;
    for (const std::string& d : done) cand += d + "/";
    cand += c;
    TreeNode node;
    if (!lookup(cand, &node)) {
      if (missing) {
        *missing = "/" + cand;
        // The rest is added unresolved, so `missing` names the full path that was wanted, not just
        // the component where the walk stopped.
        for (auto r = todo.rbegin(); r != todo.rend(); ++r) *missing += "/" + *r;
      }
      return false;
    }
    if (S_ISLNK(node.mode)) {
      // Forty links are followed and the next one fails, which ends a loop of links.
      if (++hops > 40 || node.target.empty()) return false;
      // The tree is the root of the installed system: an absolute target
      // starts again at the tree's top.
      if (node.target[0] == '/') done.clear();
      std::vector<std::string> parts = split_components(node.target);
      // Pushed in reverse so that the target's first component is popped next, ahead of what was
      // left of the path.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
      continue;
    }
    if (!todo.empty() && !S_ISDIR(node.mode)) return false;
    done.push_back(c);
  }
  std::string joined;
  for (const std::string& d : done) joined += (joined.empty() ? "" : "/") + d;
  *out = joined;
  return true;
}

namespace {

// readlinkat(2) into *target, sized from the link's lstat `st`: one byte
// more than it tells, so a target that grew is not cut short unseen, and the
// longest path on a file system that tells no size. 0, or -1 with errno.
int read_link(int dirfd, const std::string& name, const struct stat& st, std::string* target) {
  std::string buf(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
  if (n < 0) return -1;
  // readlinkat writes no terminating zero; the length it returns is the only end mark.
  buf.resize(static_cast<size_t>(n));
  *target = std::move(buf);
  return 0;
}

}  // namespace

bool link_target_at(int dirfd, const std::string& name, const struct stat& st, std::string* target,
                    std::string* err) {
  if (read_link(dirfd, name, st, target) == 0) return true;
  if (err) *err = sys_error("readlink", name, errno);
  return false;
}

bool resolve_in_tree(const std::string& root, const std::string& rel, std::string* out, std::string* err) {
  // The walk stops right after looking up an entry: a missing one, a link
  // that cannot be read or is one too many, or a file where a directory is
  // needed. `e` is what stops it at the entry looked up last.
  int e = 0;
  bool resolved = resolve_tree_path(rel, [&](const std::string& cand, TreeNode* node) {
    // The components before the last one in `cand` are already resolved and none was a link, so
    // this lstat follows no link below `root`.
    const std::string path = root + "/" + cand;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      e = errno;
      return false;
    }
    node->mode = st.st_mode;
    // Set in advance for a walk that stops after a successful lookup: at a link that can only be
    // one too many, at anything else a missing directory.
    e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    if (S_ISLNK(st.st_mode)) {
      // A link that cannot be read keeps an empty target, which resolves nowhere.
      if (read_link(AT_FDCWD, path, st, &node->target) != 0)
        e = errno;
      else if (node->target.empty())
        e = EINVAL;
    }
    return true;
  }, out);
  if (!resolved && err) *err = sys_error("resolve", root + "/" + rel, e);
  return resolved;
}

bool copy_file(const std::string& src, const std::string& dst) {
  std::string data, err;
  // The source is read whole before the destination is opened, so an unreadable or too large one
  // leaves the destination untouched.
  if (!read_regular_file(src, LinkRule::Follow, kCopyMaxBytes, &data, &err)) {
    out_line(err);
    return false;
  }
  return write_copy(dst, data);
}

// Prints its own error lines, so a caller only has to pass the false on.
bool write_copy(const std::string& dst, const std::string& data, const std::string& base) {
  std::string err;
  if (!write_file(dst, data, 0644, &err, base)) {
    out_line("Error creating " + dst);
    out_line(err);
    return false;
  }
  return true;
}
