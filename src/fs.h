// File-system helpers: the few operations the program does itself rather
// than through a command.
#ifndef RUVD_FS_H_
#define RUVD_FS_H_

#include <sys/stat.h>

#include <functional>
#include <string>

// True when `path` exists (links followed) and is a directory.
bool isDir(const std::string& path);

// True when stat(2) succeeds on `path` (links followed), whatever the entry.
bool path_exists(const std::string& path);

// "OP PATH: reason" from errno, the form every file error is reported in.
std::string sys_error(const std::string& op, const std::string& path, int err);

// Removes `path` and everything below it without following links; a link
// (also at the top) is removed itself. A missing path is no error. On failure
// returns false and sets *err.
bool remove_tree(const std::string& path, std::string* err = nullptr);

// mkdir -p with the given mode (before umask). True when the directory exists afterwards.
bool make_dirs(const std::string& path, mode_t mode);

// Whole-file read; on failure false with *err = sys_error("open"/"read", ...).
bool read_file(const std::string& path, std::string* data, std::string* err);

// Creates (mode before umask) or truncates `path` and writes `data`.
bool write_file(const std::string& path, const std::string& data, mode_t mode, std::string* err);

// The current directory: $PWD when it is absolute and names the same
// directory, else getcwd(); "" when neither works.
std::string current_dir();

// Lexical cleaning: "//" -> "/", "." dropped, ".." removes its parent,
// no trailing "/". Relative paths stay relative ("" becomes ".").
std::string clean_path(const std::string& path);

// The walk's visitor: the entry's path (root as given, below it joined with
// "/"), its lstat data, and errno when it could not be examined or (for a
// directory) read. Returning false ends the whole walk.
using WalkFn = std::function<bool(const std::string& path, const struct stat& st, int err)>;

// Recursive walk: each directory before its contents, names in byte order,
// links not followed.
void walk_tree(const std::string& root, const WalkFn& fn);

#endif  // RUVD_FS_H_
