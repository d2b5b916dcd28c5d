// File-system helpers: the few operations the program does itself rather
// than through a command.
#ifndef RUVD_FS_H_
#define RUVD_FS_H_

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// True when `path` exists (links followed) and is a directory.
bool isDir(const std::string& path);

// True when stat(2) succeeds on `path` (links followed), whatever the entry.
bool path_exists(const std::string& path);

// True when `path` names nothing: stat(2) (links followed) finds no entry
// for it or for a directory on the way (ENOENT). Any other failure is not
// an answer, so it is no: the caller goes on to meet it.
bool path_missing(const std::string& path);

// "OP PATH: reason" from errno, the form every file error is reported in.
std::string sys_error(const std::string& op, const std::string& path, int err);

// The directory that holds `path`, as a path to open: "." for a bare name,
// "/" for a name right below the root.
std::string parent_dir(const std::string& path);

// The last name of `path`: what follows its last "/" (all of it when it has
// none; "" when it ends in "/").
std::string last_name(const std::string& path);

// Removes `path` and everything below it without following links; a link
// (also at the top) is removed itself. A missing path is no error. On failure
// returns false and sets *err.
bool remove_tree(const std::string& path, std::string* err = nullptr);

// The names in the directory `path` (without "." and ".."), sorted
// byte-wise. False when it cannot be opened or read, with *err (when given)
// "open PATH: reason" or "read PATH: reason" (*names then holds what was
// read).
bool list_dir(const std::string& path, std::vector<std::string>* names, std::string* err);

// The same for the open directory `fd`, which stays open; the message is
// "OP SHOWN: reason", `shown` the directory's name in messages and `op`
// the caller's word for reading it.
bool list_dir_fd(int fd, const std::string& shown, std::vector<std::string>* names, std::string* err,
                 const char* op = "read");

// Removes the entry `name` of the directory `dirfd` and, for a directory,
// everything below it. Every step is relative to an open directory and never
// follows a link, so a link anywhere below is removed itself, and no path is
// ever longer than one name. `shown` is the entry's path for messages. A
// missing entry is no error.
bool remove_at(int dirfd, const std::string& name, const std::string& shown, std::string* err);

// mkdir -p with the given mode (before umask). True when the directory
// exists afterwards; else false with *err (when given) "mkdir PATH: reason",
// PATH the whole path and the reason the first step that failed.
bool make_dirs(const std::string& path, mode_t mode, std::string* err = nullptr);

// Writes all of `data` to `fd`, retrying short writes. On failure false with
// *err (when given) "write SHOWN: reason". Standard output and the run log
// are written without one: there is nowhere to tell their failure.
bool write_all(int fd, std::string_view data, const std::string& shown = "", std::string* err = nullptr);

// A descriptor closed when its owner goes; -1 holds none. Moving hands the
// descriptor over, so exactly one owner closes it.
struct UniqueFd {
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);  // closes the descriptor held before
 private:
  int fd_ = -1;
};

// Whole-file read; on failure false with *err = sys_error("open"/"read", ...)
// and *data holding what was read before the failure.
bool read_file(const std::string& path, std::string* data, std::string* err);

// Reads `fd` from where it stands to its end; on failure false with *err
// (when given) "read SHOWN: reason".
bool read_fd(int fd, const std::string& shown, std::string* data, std::string* err);

// How a file we read ourselves may be reached: its last name a link
// (Follow) or not (NoFollow, for files of the trees).
enum class LinkRule { Follow, NoFollow };

// Opens `name` in the directory `dirfd` (AT_FDCWD: `name` is a path) for
// reading without ever blocking: O_NONBLOCK (dropped again once it is open),
// then fstat, and only a regular file is kept, so a FIFO, a device or a
// socket at that name is refused before anything waits on it. Returns the
// descriptor (close-on-exec), or none with *err "open SHOWN: reason", the
// reason naming the kind of entry found when it is not a regular file (a
// directory: "read SHOWN: Is a directory", as reading it would say).
UniqueFd open_regular_at(int dirfd, const std::string& name, const std::string& shown, LinkRule links,
                         std::string* err);

// Drops O_NONBLOCK from `fd`, opened so only to not wait on a FIFO or a
// device: from then on it reads as an ordinary descriptor, also in a child
// that inherits it. On failure false with *err (when given) "fcntl SHOWN:
// reason".
bool drop_nonblock(int fd, const std::string& shown, std::string* err);

// The whole of what open_regular_at opens, at most `limit` bytes: a longer
// file is refused ("read SHOWN: larger than N bytes") before it is read.
bool read_regular_at(int dirfd, const std::string& name, const std::string& shown, LinkRule links,
                     size_t limit, std::string* data, std::string* err);

// read_regular_at of the path `path`.
bool read_regular_file(const std::string& path, LinkRule links, size_t limit, std::string* data,
                       std::string* err);

// The kind of entry `mode` describes, in words for a message: "a FIFO",
// "a character device", "a directory", ...
std::string file_kind(mode_t mode);

// Writes `data` to the newly opened `fd` and closes it; a failing close
// counts as a failing write. On failure false with *err (when given)
// "write PATH: reason".
bool write_and_close(UniqueFd fd, const std::string& path, const std::string& data, std::string* err);

// Creates (mode before umask) or truncates `path` and writes `data`.
// `base`, here and below, is a directory prefix ("/dir/") the path is taken
// relative to, while the messages name the path as given.
bool write_file(const std::string& path, const std::string& data, mode_t mode, std::string* err,
                const std::string& base = "");

// Removes what is at `path` unless it is a directory (a link is removed
// itself). True when nothing but possibly a directory is left; else false
// with *err (when given) "lstat PATH: reason" or "unlink PATH: reason".
bool unlink_non_dir(const std::string& path, std::string* err = nullptr);

// Opens `base` + `path` for reading and writing as a new file (mode before
// umask): a link or file at that name is removed first, so nothing is
// written through a link or into a file that has other hard links. A
// directory there makes the open fail. Returns the descriptor, or none with
// *err "open PATH: reason".
UniqueFd open_fresh(const std::string& path, mode_t mode, std::string* err, const std::string& base = "");

// write_file through open_fresh.
bool write_fresh_file(const std::string& path, const std::string& data, mode_t mode, std::string* err,
                      const std::string& base = "");

// fsync(2) of the file or directory at `path`.
bool sync_path(const std::string& path, std::string* err, const std::string& base = "");

// rename(2), with the error told as "rename FROM TO: reason".
bool rename_path(const std::string& from, const std::string& to, std::string* err, const std::string& base = "");

// The temporary name of `path` for this process: PATH.part.PID. Nothing
// takes such a name for a finished file.
std::string part_name(const std::string& path);

// Removes PATH.part.PID entries beside `path` whose process no longer runs:
// what a killed run left behind.
void remove_stale_parts(const std::string& path);

// The current directory: `pwd` (the value of $PWD, as the caller read it)
// when it is absolute and names the same directory, else getcwd(); "" when
// neither works.
std::string current_dir(const char* pwd = nullptr);

// Lexical cleaning: "//" -> "/", "." dropped, ".." removes its parent,
// no trailing "/". Relative paths stay relative ("" becomes ".").
std::string clean_path(const std::string& path);

// True when `inner` is `outer` or lies below it; both absolute and clean.
bool path_within(const std::string& inner, const std::string& outer);

// realpath(3): *out the absolute path of `path` with every link, "." and
// ".." resolved. On failure false with *err "realpath PATH: reason" (when
// err is not null); path_missing tells a missing file from the rest.
bool real_path(const std::string& path, std::string* out, std::string* err);

// realpath(3) of the longest part of `path` that exists, with the missing
// rest appended as text (relative paths start at the current directory).
bool resolve_existing(const std::string& path, std::string* out, std::string* err);

// Where emptying the tree `path` would act: its parent directory resolved
// through every link and "..", joined with its last name, which is kept as
// it is, since a tree that is itself a link is replaced, never followed.
// Trailing "/" and "/." are dropped first; a last component ".." leaves no
// name, so the result is the real directory it reaches. Missing components
// are taken as text. On failure false with *err.
bool tree_real_path(const std::string& path, std::string* real, std::string* err);

// The non-empty components of `path` between its "/" separators.
std::vector<std::string> split_components(const std::string& path);

// True for a relative path without a ".." component: one that names
// something below the directory it is looked up from.
bool relative_inside(const std::string& path);

// A directory opened by open_dir_beneath, or none with the errno of the step
// that failed. The errno itself comes back because the callers act on it:
// a missing directory on the way (ENOENT) is nothing to do for some, and the
// others name the failure after the entry they were after, not the directory.
struct OpenedDir {
  UniqueFd fd;
  int errnum = 0;
};

// Opens the directory reached from `rootfd` through the first `count`
// components, each opened without following a link (close-on-exec); a ".."
// is refused (EXDEV).
OpenedDir open_dir_beneath(int rootfd, const std::vector<std::string>& comps, size_t count);

// The target of the link `name` in the directory `dirfd` (AT_FDCWD: `name`
// is a path), `st` its lstat. False with *err "readlink NAME: reason" when
// it cannot be read.
bool link_target_at(int dirfd, const std::string& name, const struct stat& st, std::string* target,
                    std::string* err);

// An entry of a tree as resolve_tree_path sees it: its type bits (lstat's
// st_mode) and, for a link, its target ("" when it cannot be read).
struct TreeNode {
  mode_t mode = 0;
  std::string target;
};

// Looks up the entry at `rel` (relative to the tree's top, components joined
// with "/", none of them a link) into *node; false when the tree has none.
using TreeLookup = std::function<bool(const std::string& rel, TreeNode* node)>;

// Resolves `rel` in a tree as if the tree were the file system's root, the
// entries coming from `lookup`: links are followed by hand, an absolute
// target starts again at the top, ".." never climbs above it. *out is the
// resulting path relative to the top ("" for the top), none of whose
// components is a link. False when a component is missing or not a
// directory, a link is empty, or after 40 links; when a component is
// missing, *missing (if given) is the absolute path from the tree's top of
// what was looked for, the rest of `rel` unresolved behind it, else "".
bool resolve_tree_path(const std::string& rel, const TreeLookup& lookup, std::string* out,
                       std::string* missing = nullptr);

// resolve_tree_path over the directory `root` on disk. When it fails, *err
// (when given) is "resolve ROOT/REL: reason", the reason what stopped it: a
// missing entry, a file on the way (ENOTDIR), a loop (ELOOP).
bool resolve_in_tree(const std::string& root, const std::string& rel, std::string* out,
                     std::string* err = nullptr);

// The walk's visitor: the entry's path (root as given, below it joined with
// "/"), its lstat data, and "" or, when it could not be examined or (for a
// directory) read, what went wrong ("lstat PATH: reason", "open PATH:
// reason", "read PATH: reason", PATH with the walk's base). A directory that
// cannot be read is visited twice: as examined, then with the error.
// Returning false ends the whole walk.
using WalkFn = std::function<bool(const std::string& path, const struct stat& st, const std::string& err)>;

// Recursive walk: each directory before its contents, names in byte order,
// links not followed. The entries are reached as `base` + path (base a
// directory prefix such as "/tree/"), and named to `fn` without it.
void walk_tree(const std::string& root, const WalkFn& fn, const std::string& base = "");

// The largest file copy_file copies: it holds the whole file in memory.
constexpr size_t kCopyMaxBytes = 256u << 20;

// Copies the file `src` to `dst` (created 0644, truncated if present, no
// directories made). Only a regular file (links followed) of at most
// kCopyMaxBytes is read; a FIFO or device is refused without waiting on it.
// On failure prints its messages on standard output only and returns false.
bool copy_file(const std::string& src, const std::string& dst);

// copy_file's second half: `data` written to `dst`, with its messages.
bool write_copy(const std::string& dst, const std::string& data, const std::string& base = "");

#endif  // RUVD_FS_H_
