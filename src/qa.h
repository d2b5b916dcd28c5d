// Package checks: mistakes a cleaned package tree still shows and that a
// distribution would otherwise meet only on its users' machines (build-tree
// paths, run paths, libraries nothing provides, broken links, forbidden
// places, unsafe modes, owners, missing interpreters, leftovers).
//
// The tree is walked once (walk_package), which gathers the facts of every
// entry; check_tree turns the facts into findings without touching the disk
// itself, asking the build machine only through QaMachine.
#ifndef RUVD_QA_H_
#define RUVD_QA_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf.h"
#include "run.h"

// A path the package must not mention: the build tree's or the package
// tree's place, without the trailing "/".
struct QaTreePath {
  std::string path;
  bool build = false;  // the build tree (else the package tree)
};

// What the walk learnt of one entry of the package tree.
struct QaEntry {
  std::string path;  // relative to the package tree, without "./"
  mode_t mode = 0;   // lstat's st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  std::string target;  // a link's target
  // A regular file that is a hard link of one met earlier in the walk: its
  // contents were read there, and their findings are told there only.
  bool repeat = false;
  // A regular file's bytes hold these tree paths (indexes into the
  // QaTreePath list).
  std::vector<size_t> holds;
  bool elf = false;  // an ELF object our reader accepts; `info` then holds it
  ElfInfo info;
  // The interpreter named by a leading "#!" ("" when the line names none).
  std::optional<std::string> interpreter;
};

// What the build machine has, asked of only for names the tree needs.
struct QaMachine {
  std::vector<std::string> lib_dirs;  // where the dynamic linker looks, in order
  std::function<bool(const std::string& path)> exists;  // an absolute path, links followed
};

struct QaFinding {
  std::string code;  // derleme-yolu, rpath, eksik-kutuphane, ...
  std::string path;  // relative to the package tree
  std::string text;  // the explanation
  bool operator==(const QaFinding&) const = default;
};

// True when `bytes` hold `path` as a whole path: neither the byte before it
// nor the one after it continues a name ("/x/pkg" is not in "/x/pkg2" or
// in "/y/x/pkg"). The byte after it may be "/".
bool holds_path(std::string_view bytes, std::string_view path);

// Walks the package tree `root` without following any link: every entry but
// the top-level hidden ones other than .meta, and sockets (the package leaves
// those out), each directory before its contents, names in byte order. Each
// regular file is read once, through one bounded buffer (a large ELF file's
// headers and dynamic table then come from the mapped file).
std::vector<QaEntry> walk_package(const std::string& root, const std::vector<QaTreePath>& trees);

// The findings for a walked tree, in walk order; for one entry in the order
// of the codes above.
std::vector<QaFinding> check_tree(const std::vector<QaEntry>& tree, const std::vector<QaTreePath>& trees,
                                  const QaMachine& machine);

// The dynamic linker's directories on this machine: those of `conf` (an
// ld.so.conf and the files its "include" lines name), then /lib, /usr/lib,
// /lib64 and /usr/lib64, each once.
std::vector<std::string> library_dirs(const std::string& conf = "/etc/ld.so.conf");

// The tree paths of a run: the build tree and the package tree, each where
// it really lies and, when that differs, as the configuration writes it.
std::vector<QaTreePath> run_tree_paths(const Run& run);

// The checks of the run's package tree, each finding as the text of a
// warning: "paket denetimi: CODE: PATH: explanation".
std::vector<std::string> package_check_warnings(const Run& run);

#endif  // RUVD_QA_H_
