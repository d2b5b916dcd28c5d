#include "package.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "child.h"
#include "confine.h"
#include "elf.h"
#include "epoch.h"
#include "fs.h"
#include "hard_links.h"
#include "ini.h"
#include "libraries.h"
#include "log.h"
#include "progress.h"
#include "runner.h"
#include "shell.h"
#include "text.h"

namespace {

const char kArch[] = "x86_64";

// Every later step works in `dir` (its commands run there, its names are
// taken from there), so a directory that cannot be entered ends the run
// before anything acts on it.
void need_dir(const Run& run, const std::string& dir, const char* what) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fatal(run, std::string(what) + dir + ": " + strerror(errno));
}

void need_pkg_dir(const Run& run) { need_dir(run, run.pkg_dir, "paket dizinine geçilemedi: "); }

// A name of the package tree (relative, as the commands see it) as ruvd
// reaches it; an absolute path stays as it is.
std::string in_tree(const Run& run, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : run.pkg_dir + path;
}

// The first whitespace-separated field of `text`, or "".
std::string first_field(const std::string& text) {
  std::vector<std::string> f = split_fields(text);
  return f.empty() ? "" : f[0];
}

bool is_decimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_sha256(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first field of a captured command's output, which must pass `valid`;
// a failed du or sha256sum prints its error instead, and that must not end
// up in a package's metadata.
std::string captured_field(const Run& run, const std::string& cmd, bool (*valid)(const std::string&),
                           const std::string& dir) {
  std::string out = run_captured(run, cmd, false, {}, dir);
  std::string field = first_field(out);
  if (!valid(field)) {
    fatal(run, "beklenmeyen çıktı: " + cmd + ": " + std::string(trim_right_space(out)));
  }
  return field;
}

std::string tree_size(const Run& run, const std::string& dir) {
  return captured_field(run, "du -sb " + shell_path(run.pkg_dir), is_decimal, dir);
}

std::string package_base(const Talimat& t) { return t.name + "#" + t.version + "-" + t.release + "-" + kArch + ".ruv"; }

// True when the last path component is "." (also with trailing slashes):
// removing such a path would empty the directory it names.
bool ends_in_dot(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == "." || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0);
}

// Whether `prog` is a program on the search path of ruvd's own programs.
bool on_path(const Run& run, const char* prog) {
  std::string found;
  return find_program(own_search_path(run), prog, &found);
}

// The meta directory is ours: whatever else the install script left at its
// name (a link leading out of the tree, a file) is replaced by a directory.
void make_meta_dir(const Run& run) {
  unlink_non_dir(run.pkg_dir + ".meta");
  ::mkdir((run.pkg_dir + ".meta").c_str(), 0755);
}

// The directory reached from the package tree through the first `count` of
// `comps`, each opened without following a link; none when one of them is a
// link, missing, or not a directory.
OpenedDir open_tree_dir(const Run& run, const std::vector<std::string>& comps, size_t count) {
  UniqueFd tree(::open(run.pkg_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tree.get() < 0) return {UniqueFd(), errno};
  return open_dir_beneath(tree.get(), comps, count);
}

// The directory that holds the last of `comps`, reached without a link.
OpenedDir parent_in_tree(const Run& run, const std::vector<std::string>& comps) {
  if (comps.empty()) return {UniqueFd(), EINVAL};
  return open_tree_dir(run, comps, comps.size() - 1);
}

// Whether `rel` names a directory of the package tree. The components on the
// way must be real directories; the last one may be a link to a directory,
// which counts (deleting it then removes the link).
bool tree_dir(const Run& run, const std::string& rel) {
  std::vector<std::string> comps = split_components(rel);
  if (comps.empty()) return false;
  OpenedDir parent = parent_in_tree(run, comps);
  struct stat st;
  return parent.fd.get() >= 0 && ::fstatat(parent.fd.get(), comps.back().c_str(), &st, 0) == 0 &&
         S_ISDIR(st.st_mode);
}

// The pieces of a [files] list: names of the package tree, trimmed of blanks.
// An absolute path or one with a ".." would reach outside the tree; the whole
// configuration is refused before anything is removed.
std::vector<std::string> files_list(const Run& run, const char* key) {
  std::vector<std::string> out;
  for (const std::string& piece : split_all(ini_value(run.config, "files", key), ",")) {
    std::string name(trim_space(piece));
    if (name.empty()) continue;
    if (!relative_inside(name)) fatal(run, std::string("geçersiz [files] ") + key + " girdisi:" + name);
    out.push_back(std::move(name));
  }
  return out;
}

// True when `dir` below the package tree is a directory reached without a link.
bool real_dir_in_tree(const Run& run, const std::string& dir) {
  std::vector<std::string> comps = split_components(dir);
  return open_tree_dir(run, comps, comps.size()).fd.get() >= 0;
}

// The copies of the package scripts in the meta directory.
const char* const kScriptCopies[] = {".meta/.kurkos", ".meta/.koskur", ".meta/.silkos", ".meta/.kossil"};

// The library lists, also read back for their copies in the work directory.
const char kProvidedList[] = "pktlibler";
const char kNeededList[] = "libgerekler";
constexpr size_t kListMaxBytes = 64u << 20;

// Removes whatever the install script left at `rel`, a name of the package
// tree that ruvd writes itself: a link (itself, never what it leads to), a
// FIFO, a directory with everything below it. The way there is taken without
// a link; a missing directory on the way leaves nothing to remove. What
// cannot be removed ends the run, naming it: nothing planted may be
// described, packed or copied out in place of ruvd's own file.
void clear_tree_name(const Run& run, const std::string& rel) {
  std::vector<std::string> comps = split_components(rel);
  OpenedDir dir = parent_in_tree(run, comps);
  std::string err;
  if (dir.fd.get() < 0) {
    if (dir.errnum == ENOENT) return;
    err = sys_error("open", parent_dir(rel), dir.errnum);
  } else if (remove_at(dir.fd.get(), comps.back(), rel, &err)) {
    return;
  }
  fatal(run, "paket ağacındaki ad temizlenemedi: " + err);
}

// The meta directory's file `name`, made anew for writing: whatever is at the
// name is removed first, the directory is reached without a link and the
// file is created exclusively, so nothing is written through a link or into
// a file with other names. A failure aborts with the open error.
UniqueFd create_meta_file(const Run& run, const std::string& name) {
  clear_tree_name(run, ".meta/" + name);
  std::string shown = run.pkg_dir + "/.meta/" + name;
  OpenedDir meta = open_tree_dir(run, {".meta"}, 1);
  if (meta.fd.get() < 0) abort_run(sys_error("open", shown, meta.errnum));
  UniqueFd fd(::openat(meta.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) abort_run(sys_error("open", shown, errno));
  return fd;
}

void write_meta_file(const Run& run, const std::string& name, const std::string& text) {
  std::string err;
  if (!write_and_close(create_meta_file(run, name), run.pkg_dir + "/.meta/" + name, text, &err)) abort_run(err);
}

}  // namespace

void delete_file(const Run& run, const std::string& path) {
  std::string err;
  bool ok = false;
  if (!ends_in_dot(path)) {
    // Relative paths are removed from the package tree with every
    // component on the way reached without a link, so a link in the middle
    // never leads the removal out of the tree.
    std::vector<std::string> comps = split_components(path);
    if (path[0] == '/') {
      ok = remove_tree(path, &err);
    } else if (OpenedDir dir = parent_in_tree(run, comps); dir.fd.get() >= 0) {
      ok = remove_at(dir.fd.get(), comps.back(), path, &err);
    }
  }
  if (ok) {
    out_line("deleted: " + path);
  } else {
    log_line(run, "delete_error " + path);
  }
}

namespace {

// The strip command for `path` (a name of the package tree, reached as
// `file`), or "" when the file stays as it is.
std::string strip_command(const std::string& path, const std::string& file) {
  // Only regular files are read: opening a named pipe would hang the run, and
  // a link may lead out of the package tree.
  ElfInfo info;
  if (elf_read_file(file, &info, false) && !info.trailing_data) {
    // strip rewrites the file from its sections and segments, so a payload
    // appended after them would be lost; such files stay as they are.
    if (info.type == kElfExecutable) return "strip --strip-all " + shell_path(path);
    if (info.type == kElfSharedObject) return "strip --strip-unneeded " + shell_path(path);
  }
  return "";
}

}  // namespace

StripPlan plan_strips(const std::vector<StripEntry>& files,
                      const std::function<std::string(const std::string& path)>& strip_command) {
  // strip rewrites a file in place, so every hard link of it sees the
  // result: a file is stripped once, through its first path. When some of
  // its links lie outside the tree, stripping would change a file that is
  // not the package's, so it is left alone.
  HardLinks links;
  for (const StripEntry& e : files)
    if (S_ISREG(e.st.st_mode)) links.count(e.st);
  std::set<InodeId> done;
  StripPlan plan;
  plan.lines_before.resize(1);
  for (const StripEntry& e : files) {
    if (S_ISREG(e.st.st_mode) && e.st.st_nlink > 1) {
      if (links.outside(e.st)) {
        plan.lines_before.back() += e.path + " not stripped (paket ağacı dışında da sabit bağı var)\n";
        continue;
      }
      if (!done.insert(inode_of(e.st)).second) continue;
    }
    std::string command = strip_command(e.path);
    if (command.empty()) {
      plan.lines_before.back() += e.path + " not stripped\n";
      continue;
    }
    plan.commands.push_back(std::move(command));
    plan.lines_before.emplace_back();
  }
  return plan;
}

void strip_file(const Run& run, const std::string& path) {
  std::string command = strip_command(path, in_tree(run, path));
  if (command.empty())
    out_line(path + " not stripped");
  else
    run_streamed(run, command, true, run.pkg_dir);
}

void process_files(const Run& run) {
  log_line(run, "Paket Dosya Düzenleme Başladı");
  need_pkg_dir(run);
  const std::vector<std::string> invalid = files_list(run, "invalid");
  const std::vector<std::string> removed = files_list(run, "delete");

  log_line(run, "-geçersiz dizinlerin kontrolü");
  for (const std::string& piece : invalid)
    if (tree_dir(run, piece)) fatal(run, "geçersiz dizin:" + piece);

  log_line(run, "-gereksiz dizinlerin silinmesi");
  for (const std::string& piece : removed)
    if (tree_dir(run, piece)) delete_file(run, piece);

  // find walks from usr/lib without following links below it, but reaching
  // usr/lib itself through a link would take it out of the tree. A link
  // named *.la (libpng's libpng.la -> libpng16.la) goes like the file: rm
  // removes the link, never what it leads to. Directories stay, since rm
  // would fail on them.
  if (real_dir_in_tree(run, "usr/lib"))
    run_streamed(run, "find usr/lib \\( -type f -o -type l \\) -name \"*.la\" ! -path \"usr/lib/ImageMagick*\" "
                      "-exec rm -fv {} \\;", true, run.pkg_dir);

  if (path_exists(run.pkg_dir + "/nostrip")) {
    log_line(run, "-ikili ve paylaşımlı kütüphane tırpanı yapılmayacak");
  } else {
    log_line(run, "-ikili ve paylaşımlı kütüphane tırpanı");
    std::vector<StripEntry> files;
    walk_tree(".", [&](const std::string& path, const struct stat& st, const std::string& err) {
      if (!err.empty()) return false;
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return true;
      files.push_back({path, st});
      return true;
    }, run.pkg_dir);
    // The strip commands run side by side; the lines of the files left alone
    // are written where they fall between the commands' output, so both come
    // in walk order. strip changes only the file it is given, so which files
    // are stripped is settled before any runs.
    const StripPlan plan =
        plan_strips(files, [&](const std::string& path) { return strip_command(path, in_tree(run, path)); });
    const std::vector<std::string>& commands = plan.commands;
    const std::vector<std::string>& lines_before = plan.lines_before;
    auto write_lines = [&](size_t k) {
      if (!lines_before[k].empty()) write_out(1, lines_before[k]);
    };
    run_streamed_all(run, commands, write_lines, run.pkg_dir);
    write_lines(commands.size());
  }
  log_line(run, "Paket Dosya Düzenleme  Bitti");
}

// The build time every package header names: one fixed value, so the
// header depends only on the recipe and the tree packed.
const char kBuildTime[] = "1671887877";

void generate_meta(const Run& run, const Talimat& t) {
  log_line(run, "Paket Meta Başladı");
  std::string header = run.pkg_dir + "/.meta/.ustbilgi";
  need_pkg_dir(run);
  make_meta_dir(run);  // a failure shows as the open error below
  // Every name ruvd writes goes before anything is measured or described:
  // none of what the install script may have left there reaches the
  // package, its content list or the work directory.
  for (const char* name : kScriptCopies) clear_tree_name(run, name);
  for (const char* name : {kProvidedList, kNeededList}) clear_tree_name(run, std::string(".meta/") + name);
  for (const std::string& name : {std::string(".icbilgi"), package_base(t), package_base(t) + ".lz"})
    clear_tree_name(run, name);
  UniqueFd fd = create_meta_file(run, ".ustbilgi");

  // Measured while the header file is still empty.
  std::string size = tree_size(run, run.pkg_dir);
  // The recipe text as it was read at start, not the file as it is now.
  std::string sum = t.text_hash.empty()
                        ? captured_field(run, "sha256sum " + shell_path(t.dir + "/talimat"), is_sha256, run.pkg_dir)
                        : t.text_hash;

  std::string text = "isim=" + t.name + "\nsurum=" + t.version + "\ndevir=" + t.release + "\ntanim=" +
                     t.description + "\nurl=" + t.url + "\npaketci=" + t.packager +
                     "\nderzaman=" + kBuildTime + "\nmimari=x86_64\ngrup=" + t.group + "\nboyut=" + size +
                     "\nthash=" + sum + "\n\t";
  std::string err;
  if (!write_and_close(std::move(fd), header, text, &err)) abort_run(err);
  log_line(run, "Paket Meta Bitti");
}

void copy_scripts(const Run& run, const Talimat& t) {
  log_line(run, "Paket Koşuk Kopyalama Başladı");
  need_pkg_dir(run);
  const char* const scripts[] = {"kurkos.sh", "koskur.sh", "silkos.sh", "kossil.sh"};
  for (size_t k = 0; k < 4; ++k) {
    // Also where the recipe has no such script: a copy the install script
    // made itself is no script of the recipe. cp would write through a link
    // at the name, or into a directory.
    const std::string target = kScriptCopies[k];
    clear_tree_name(run, target);
    std::string src = t.dir + "/" + scripts[k];
    if (!path_exists(src)) continue;
    std::string why;
    if (!recipe_file_ok(t, src, &why)) fatal(run, "paket betiği kullanılamaz: " + why);
    run_streamed(run, "cp " + shell_path(src) + " " + shell_quote(target), true, run.pkg_dir);
  }
  log_line(run, "Paket Koşuk Kopyalama Bitti");
}

namespace {

// With a source date the packing commands must give the same bytes for the
// same tree, whoever runs them, wherever and whenever. The shell sorts the
// top-level names by the collation of its locale, so the C locale fixes
// their order (and keeps the tools' own byte handling out of the locale).
const char kFixedLocale[] = "export LC_ALL=C; ";

// bsdtar sorts the description itself, and the gzip header leaves out the
// time of the run. Owners stay the tree's, as numbers, like the archive's.
std::string mtree_command(const Run& run) {
  // "./*": a top-level name such as "@list" or "--exclude=usr" stays a name;
  // bsdtar writes every path with "./" in front anyway.
  if (!run.source_date_epoch)
    return "bsdtar --preserve-permissions --format=mtree "
           "--options='!all,use-set,type,uid,gid,mode,time,size,sha256,link' -czf - ./* .meta > .icbilgi";
  return std::string(kFixedLocale) +
         "bsdtar --preserve-permissions --format=mtree "
         "--options='!all,use-set,type,uid,gid,mode,time,size,sha256,link,gzip:!timestamp' "
         "-czf - ./* .meta > .icbilgi";
}

// `name` is already a shell word. With a source date: each directory's
// names in byte order, owners and groups as the tree has them but as numbers
// only (a name depends on the build machine's user list), and the old GNU
// header, which has no room for access or change times, process ids or
// other extended records. The times were clamped before the content list
// was made; the lists and the content list written since then are clamped
// by tar itself, so the archive never holds a time later than the epoch.
std::string pack_command(const Run& run, const std::string& name) {
  // "--": a top-level name that looks like an option stays a name.
  // "--no-unquote": tar would read backslash escapes in the names the shell
  // gives it (a backslash and a "t" packed as a TAB), so each byte of a name
  // stays itself.
  if (!run.source_date_epoch) return "tar --preserve-permissions --no-unquote -cf " + name + " -- * .meta .icbilgi";
  return std::string(kFixedLocale) +
         "tar --preserve-permissions --no-unquote --format=gnu --sort=name --numeric-owner "
         "--mtime=@" + std::to_string(*run.source_date_epoch) + " --clamp-mtime -cf " + name +
         " -- * .meta .icbilgi";
}

}  // namespace

std::vector<std::string> drop_sockets(const Run& run) {
  need_pkg_dir(run);
  std::vector<std::string> sockets;
  walk_tree(".", [&](const std::string& path, const struct stat& st, const std::string& err) {
    // "." itself and the hidden top-level entries, which are not packed.
    if (err.empty() && path[0] != '.' && S_ISSOCK(st.st_mode)) sockets.push_back(path);
    return true;
  }, run.pkg_dir);
  for (const std::string& path : sockets) {
    std::vector<std::string> comps = split_components(path);
    OpenedDir dir = parent_in_tree(run, comps);
    if (dir.fd.get() >= 0) ::unlinkat(dir.fd.get(), comps.back().c_str(), 0);
  }
  return sockets;
}

void generate_mtree(const Run& run) {
  log_line(run, "Paket İçbilgi Başladı");
  need_pkg_dir(run);
  clear_tree_name(run, ".icbilgi");  // the redirection would write through a link
  if (run.source_date_epoch) {
    // Before the description is made, so that it and the archive agree.
    std::string err;
    std::vector<std::string> kept;
    UniqueFd tree(::open(run.pkg_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!clamp_mtimes(".", *run.source_date_epoch, &err, &kept, tree.get()))
      fatal(run, "dosya zamanları sabitlenemedi: " + err);
    // As with stripping: a file that is also another place's is not ours to change.
    for (const std::string& path : kept)
      out_line(path.substr(2) + " zamanı sabitlenmedi (paket ağacı dışında da sabit bağı var)");
  }
  run_streamed(run, mtree_command(run), true, run.pkg_dir);
  log_line(run, "Paket İçbilgi Bitti");
}

void generate_libs(const Run& run) {
  log_line(run, "Paket Kütüphane Oluşturma Başladı");
  need_pkg_dir(run);

  std::vector<std::string> provided;  // walk order, repeats kept
  std::set<std::string> needed;       // sorted, so the list is the same for the same tree
  // RUVD_LIBS=objdump asks objdump for each file's needs instead of our ELF
  // reader: slower (a shell, objdump and grep per file), kept to compare with.
  const bool objdump = run.switches.libs_objdump;
  std::vector<std::string> objdump_commands;  // in walk order
  // usr itself reached through a link would put another system's files in
  // the lists.
  if (real_dir_in_tree(run, "usr")) walk_tree("usr/", [&](const std::string& path, const struct stat& st, const std::string& err) {
    if (!err.empty()) return false;
    if (S_ISDIR(st.st_mode)) return true;
    // A link counts as the file it leads to once the package is installed:
    // it is resolved inside the tree, an absolute target from the tree's top,
    // so nothing outside the tree is ever read.
    std::string file = path;
    if (S_ISLNK(st.st_mode) && !resolve_in_tree(run.pkg_dir, path, &file)) return true;
    ElfInfo info;
    if (!elf_read_file(in_tree(run, file), &info, false) || !elf_program(info)) return true;
    if (provides_library(path, &info)) provided.push_back(provided_name(path));
    if (objdump) {
      objdump_commands.push_back("objdump -x " + shell_path(file) + " | grep NEEDED");
      return true;
    }
    // A name is its first blank-separated word, one per line in the list; an
    // empty name gives none.
    for (const std::string& name : info.needed) {
      std::string word = first_field(name);
      if (!word.empty()) needed.insert(word);
    }
    return true;
  }, run.pkg_dir);
  // With RUVD_LIBS=objdump: the dynamic-section lines objdump prints, "NEEDED name".
  std::string collected;
  for (const std::string& out : run_captured_all(run, objdump_commands, run.pkg_dir)) collected += out;
  for (const std::string& line : split_all(collected, "\n")) {
    if (line.find("NEEDED") == std::string::npos) continue;
    std::vector<std::string> f = split_fields(line);
    if (f.size() >= 2) needed.insert(f[1]);
  }

  // A provided list the install script left is removed even when there is
  // none to write, or it would be packed and copied out as the package's.
  clear_tree_name(run, std::string(".meta/") + kProvidedList);
  if (!provided.empty()) {
    std::string text;
    for (const std::string& name : provided) text += name + "\n";
    write_meta_file(run, kProvidedList, text);
  }
  std::string text;
  for (const std::string& name : needed) text += name + "\n";
  write_meta_file(run, kNeededList, text);
  log_line(run, "Paket Kütüphane Oluşturma Bitti");
}

long compress_threads(long cores, long long mem_kib) {
  if (mem_kib < 0) return 1;
  long long by_mem = mem_kib / (600LL * 1024);
  long n = static_cast<long>(std::min<long long>(cores, by_mem));
  return n < 1 ? 1 : n;
}

std::string compress_command(const std::string& name, bool parallel, long threads) {
  if (parallel) return "plzip -9 -n " + std::to_string(threads) + " " + name;
  return "lzip -9 " + name;
}

namespace {

// MemAvailable from /proc/meminfo in KiB; -1 when it cannot be read.
long long available_kib() {
  std::string data;
  if (!read_file("/proc/meminfo", &data, nullptr)) return -1;
  for (const std::string& line : split_all(data, "\n")) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::string v = first_field(line.substr(13));
    return is_decimal(v) ? std::stoll(v) : -1;
  }
  return -1;
}

}  // namespace

void generate_package(Run& run, const Talimat& t) {
  log_line(run, "Paket Hazırlama Başladı");
  need_pkg_dir(run);
  std::string name = package_base(t);
  // tar and lzip open these names for writing and would follow a link the
  // install script left there.
  clear_tree_name(run, name);
  clear_tree_name(run, name + ".lz");
  run_streamed(run, pack_command(run, shell_path(name)), true, run.pkg_dir);
  // plzip is several times faster but compresses independent blocks, which
  // makes a large package 1% to 4% bigger (far more on heaps of similar
  // libraries) and its bytes depend on whether the build machine has plzip.
  // So it is asked for (RUVD_COMPRESS=plzip), never picked up on its own.
  bool parallel = run.switches.compress_parallel && on_path(run, "plzip");
  {
    CompressProgress progress(run.pkg_dir + name, run.pkg_dir + name + ".lz");
    run_streamed(run,
                 compress_command(shell_path(name), parallel,
                                  parallel ? compress_threads(static_cast<long>(usable_cores()), available_kib()) : 1),
                 true, run.pkg_dir);
  }
  // Into the work directory under a name of its own: the package appears
  // under its real name only together with its info file, at the end of the
  // next stage. mv copies when the work directory is on another file system,
  // and a copy cut short by a full disk must never look like a package.
  std::string part = run.work_dir + "/" + package_part_name(t);
  remove_stale_parts(run.work_dir + "/" + package_file_name(t));
  remove_stale_parts(run.work_dir + "/" + package_file_name(t) + ".bilgi");
  unlink_non_dir(part);
  run.temp_files.push_back(part);
  // mv runs outside the sandbox, on what the compressor made: it must be
  // that, a regular file, and no link a tool led astray could have left.
  struct stat st;
  if (::lstat((run.pkg_dir + name + ".lz").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    fatal(run, "sıkıştırılmış paket düzenli bir dosya değil:" + run.pkg_dir + name + ".lz");
  run_streamed_host(run, "mv " + shell_path(name + ".lz") + " " + shell_path(part), run.pkg_dir);
  log_line(run, "Paket Hazırlama Bitti");
}

std::string package_file_name(const Talimat& t) { return package_base(t) + ".lz"; }

std::string package_part_name(const Talimat& t) { return part_name(package_file_name(t)); }

namespace {

// Writes a copy of the meta directory's list `name` at `dst` through a
// temporary beside it, flushed to disk before it takes the name. The list is
// read as a regular file reached without a link, within a limit; copy_file's
// messages tell a failure, and the run goes on.
void copy_list(Run& run, const std::string& name, const std::string& dst) {
  std::string src = run.pkg_dir + "/.meta/" + name;
  std::string part = part_name(dst), err, data;
  run.temp_files.push_back(run.work_dir + "/" + part);
  OpenedDir meta = open_tree_dir(run, {".meta"}, 1);
  if (meta.fd.get() < 0) {
    out_line(sys_error("open", src, meta.errnum));
  } else if (!read_regular_at(meta.fd.get(), name, src, LinkRule::NoFollow, kListMaxBytes, &data, &err)) {
    out_line(err);
  } else if (write_copy(part, data, run.work_dir + "/")) {
    if (!sync_path(part, &err, run.work_dir + "/") || !rename_path(part, dst, &err, run.work_dir + "/")) out_line(err);
  }
  unlink_non_dir(run.work_dir + "/" + part);
}

}  // namespace

void generate_package_info(Run& run, const Talimat& t) {
  log_line(run, "Paket Bilgisi Üretme Başladı");
  need_dir(run, run.work_dir, "çalışma dizinine geçilemedi: ");
  // Names below are the work directory's, as its commands see them.
  const std::string work = run.work_dir + "/";
  std::string name = package_file_name(t);
  // The package waits under its temporary name (a run of the whole program),
  // or is already in place (this stage run on its own).
  std::string part = package_part_name(t);
  std::string file = path_exists(work + part) ? part : name;

  std::string sum = captured_field(run, "sha256sum " + shell_path(file), is_sha256, run.work_dir);
  struct stat st;
  if (::stat((work + file).c_str(), &st) != 0) fatal(run, "paket dosyası okunamadı: " + sys_error("stat", name, errno));
  std::string size = tree_size(run, run.work_dir);

  std::string info = name + ".bilgi";
  std::string info_part = part_name(info);
  run.temp_files.push_back(work + info_part);
  std::string text = t.name + " " + t.version + " " + t.release + " " + kArch + " " +
                     std::to_string(static_cast<long long>(st.st_size)) + " " + size + " " + sum;
  std::string err;
  if (!write_fresh_file(info_part, text, 0666, &err, work)) abort_run(err);
  if (!sync_path(info_part, &err, work) || !sync_path(file, &err, work)) fatal(run, "paket diske yazılamadı: " + err);

  // The old pair goes before the new one takes its names, so a failure
  // between the renames leaves neither a new package beside the old info
  // file nor an old package without one.
  if (file == part) {
    unlink_non_dir(work + info);
    if (!rename_path(part, name, &err, work)) {
      unlink_non_dir(work + name);
      fatal(run, "paket yerine konamadı: " + err);
    }
  }
  if (!rename_path(info_part, info, &err, work)) {
    unlink_non_dir(work + name);
    fatal(run, "paket bilgisi yerine konamadı: " + err);
  }
  sync_path(run.work_dir, nullptr);

  copy_list(run, kNeededList, t.name + ".libgerekler");
  copy_list(run, kProvidedList, t.name + ".pktlibler");
  run.temp_files.clear();
  log_line(run, "Paket Bilgisi Üretme Bitti");
}
