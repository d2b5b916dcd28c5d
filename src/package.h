// Package assembly: cleaning the package tree, its metadata and library
// lists, the package file and its info file. Each stage changes into the
// directory it works in (the package tree, or the work directory for the
// info file) and ends the run if it cannot.
#ifndef RUVD_PACKAGE_H_
#define RUVD_PACKAGE_H_

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "talimat.h"
#include "run.h"

// Refuses a tree with an [files] invalid directory, removes the [files]
// delete directories and the libtool archives below usr/lib, and strips the
// ELF executables and shared objects unless the tree holds "nostrip".
void process_files(const Run& run);

// Removes `path` with everything below it: "deleted: PATH" on standard
// output, or the logger line "delete_error PATH". A path ending in "." is
// refused without removing anything.
void delete_file(const Run& run, const std::string& path);

// Strips an ELF executable (--strip-all) or shared object (--strip-unneeded);
// anything else, a file that is not regular, and an ELF file carrying data
// past its last section gets "PATH not stripped" on standard output.
void strip_file(const Run& run, const std::string& path);

// A file of the package tree's walk, neither a directory nor a link.
struct StripEntry {
  std::string path;
  struct stat st;
};

// The strip commands for the walk's files, in walk order, and the lines of
// the files left alone: lines_before[k] is written before command k runs,
// the last one after all. A file with hard links is stripped once, through
// its first path, and not at all when some of its links lie outside the
// tree; `strip_command` gives a file's command, or "" for one that stays.
struct StripPlan {
  std::vector<std::string> commands;
  std::vector<std::string> lines_before;  // commands.size() + 1 texts
};
StripPlan plan_strips(const std::vector<StripEntry>& files,
                      const std::function<std::string(const std::string& path)>& strip_command);

// Writes .meta/.ustbilgi, the header file.
void generate_meta(const Run& run, const Talimat& t);

// Copies the recipe directory's package scripts into .meta under hidden names.
void copy_scripts(const Run& run, const Talimat& t);

// Removes the sockets of the package tree outside its hidden top-level
// entries (tar cannot pack them, and the content list must not describe what
// the archive lacks); their paths in walk order.
std::vector<std::string> drop_sockets(const Run& run);

// Writes .icbilgi, the gzip-compressed mtree content list.
void generate_mtree(const Run& run);

// Writes .meta/pktlibler (libraries the package provides, in walk order; only
// when there are some) and .meta/libgerekler (libraries needed, sorted).
void generate_libs(const Run& run);

// Packs the tree into NAME#VERSION-RELEASE-x86_64.ruv, compresses it to .lz
// and moves that into the work directory.
void generate_package(Run& run, const Talimat& t);

// The name the package file waits under in the work directory, from the end
// of generate_package until generate_package_info puts it in place together
// with its info file.
std::string package_part_name(const Talimat& t);

// Writes the package file's one-line info file in the work directory and
// copies the two library lists beside it.
void generate_package_info(Run& run, const Talimat& t);

// The package file's name, "NAME#VERSION-RELEASE-x86_64.ruv.lz".
std::string package_file_name(const Talimat& t);

// The compression command for `name` (a shell word already): plzip with
// `threads` when `parallel`, else lzip. Both replace name by name.lz.
std::string compress_command(const std::string& name, bool parallel, long threads);

// plzip threads: min(cores, memory / 600 MiB), at least 1. `mem_kib` < 0
// means the available memory is unknown, which allows one thread.
long compress_threads(long cores, long long mem_kib);

#endif  // RUVD_PACKAGE_H_
