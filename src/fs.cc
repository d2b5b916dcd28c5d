#include "fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "log.h"

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string sys_error(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + strerror(err);
}

namespace {

// Reads the names in a directory (without "." and ".."), sorted byte-wise.
bool list_dir(const std::string& path, std::vector<std::string>* names, int* err) {
  DIR* d = opendir(path.c_str());
  if (!d) {
    *err = errno;
    return false;
  }
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
  int e = errno;
  closedir(d);
  if (e != 0) {
    *err = e;
    return false;
  }
  std::sort(names->begin(), names->end());
  return true;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool remove_rec(const std::string& path, std::string* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    if (err) *err = sys_error("lstat", path, errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    int e = 0;
    if (!list_dir(path, &names, &e)) {
      // An unreadable but empty directory can still be removed.
      if (::rmdir(path.c_str()) == 0) return true;
      if (err) *err = sys_error("open", path, e);
      return false;
    }
    bool ok = true;
    for (const auto& n : names) ok = remove_rec(join(path, n), err) && ok;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      if (err && ok) *err = sys_error("unlinkat", path, errno);
      return false;
    }
    return ok;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (err) *err = sys_error("unlinkat", path, errno);
    return false;
  }
  return true;
}

bool walk_rec(const std::string& path, const WalkFn& fn) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    struct stat none{};
    return fn(path, none, errno);
  }
  if (!fn(path, st, 0)) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  std::vector<std::string> names;
  int e = 0;
  if (!list_dir(path, &names, &e)) return fn(path, st, e);
  for (const auto& n : names)
    if (!walk_rec(join(path, n), fn)) return false;
  return true;
}

}  // namespace

bool remove_tree(const std::string& path, std::string* err) {
  // Strip trailing slashes so a link given as "link/" is removed, not followed.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return true;
  return remove_rec(p, err);
}

bool make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      if (!isDir(cur)) return false;
    }
    i = j + 1;
  }
  return isDir(path);
}

bool read_file(const std::string& path, std::string* data, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = sys_error("open", path, errno);
    return false;
  }
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = sys_error("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool write_file(const std::string& path, const std::string& data, mode_t mode, std::string* err) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    if (err) *err = sys_error("open", path, errno);
    return false;
  }
  bool ok = write_all(fd, data);
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok && err) *err = sys_error("write", path, e);
  return ok;
}

std::string current_dir() {
  const char* pwd = getenv("PWD");
  if (pwd && pwd[0] == '/') {
    struct stat a, b;
    if (::stat(pwd, &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      return pwd;
  }
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf)) return buf;
  return "";
}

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

void walk_tree(const std::string& root, const WalkFn& fn) { walk_rec(root, fn); }
