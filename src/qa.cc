#include "qa.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "fs.h"
#include "hard_links.h"
#include "libraries.h"
#include "packed_names.h"
#include "text.h"

namespace {

// Bytes read from a file at a time; the last few are kept for the next round
// so that a path cut by the buffer's end is still found.
constexpr size_t kChunk = 1 << 20;

// A byte that can continue a file name, so a path next to it is some other path.
bool name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         (c != 0 && strchr("._-+~#@", c) != nullptr);
}

// Looks for `needle` in buf[0, len) as holds_path does. `first`: the buffer
// starts the file (else its first byte is the end of the previous round,
// whose matches were judged then). `eof`: nothing follows the buffer (else a
// match touching its end waits for the next round).
bool find_path(const char* buf, size_t len, std::string_view needle, bool first, bool eof) {
  const size_t n = needle.size();
  size_t from = 0;
  while (from + n <= len) {
    const void* hit = memmem(buf + from, len - from, needle.data(), n);
    if (!hit) return false;
    size_t s = static_cast<size_t>(static_cast<const char*>(hit) - buf);
    from = s + 1;
    if (s == 0 && !first) continue;
    if (s + n == len && !eof) return false;
    bool before_ok = s == 0 || !name_byte(static_cast<unsigned char>(buf[s - 1]));
    bool after_ok = s + n == len || !name_byte(static_cast<unsigned char>(buf[s + n]));
    if (before_ok && after_ok) return true;
  }
  return false;
}

// The interpreter a "#!" line names: the first word after it.
std::string interpreter_of(const char* buf, size_t len) {
  size_t i = 2;
  while (i < len && (buf[i] == ' ' || buf[i] == '\t')) ++i;
  size_t start = i;
  while (i < len && buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\n' && buf[i] != '\r' && buf[i] != '\0') ++i;
  return std::string(buf + start, i - start);
}

struct Walker {
  const std::vector<QaTreePath>& trees;
  std::vector<char> buf;
  size_t keep = 0;  // bytes carried from one round to the next
  std::map<InodeId, size_t> first_name;  // files with several hard links
  std::vector<QaEntry> out;

  explicit Walker(const std::vector<QaTreePath>& t) : trees(t) {
    for (const QaTreePath& p : trees) keep = std::max(keep, p.path.size() + 1);
    buf.resize(kChunk + keep);
  }

  // Reads the regular file `fd` once: the tree paths it holds, its "#!"
  // line, and its ELF facts.
  void read_file(int fd, QaEntry* e) {
    std::vector<bool> found(trees.size(), false);
    size_t missing = trees.size(), len = 0;
    bool first = true, whole = false, elf_magic = false;
    for (;;) {
      ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
      if (n < 0 && errno == EINTR) continue;
      bool eof = n <= 0;
      if (n > 0) len += static_cast<size_t>(n);
      if (!eof && len < buf.size()) continue;
      if (first) {
        if (len >= 2 && buf[0] == '#' && buf[1] == '!') e->interpreter = interpreter_of(buf.data(), std::min<size_t>(len, 4096));
        elf_magic = len >= 4 && memcmp(buf.data(), "\x7f" "ELF", 4) == 0;
        if (elf_magic && eof) {
          whole = true;
          e->elf = elf_parse(reinterpret_cast<const uint8_t*>(buf.data()), len, &e->info);
        }
      }
      for (size_t i = 0; i < trees.size(); ++i) {
        if (found[i] || !find_path(buf.data(), len, trees[i].path, first, eof)) continue;
        found[i] = true;
        --missing;
      }
      if (eof || missing == 0) break;
      // The kept tail holds every match that touched the end, with the byte before it.
      size_t k = std::min(keep, len);
      memmove(buf.data(), buf.data() + len - k, k);
      len = k;
      first = false;
    }
    for (size_t i = 0; i < trees.size(); ++i)
      if (found[i]) e->holds.push_back(i);
    // Larger than the buffer: the reader maps the file and touches only the
    // pages of its headers and dynamic table.
    if (elf_magic && !whole) e->elf = elf_read_fd(fd, &e->info);
  }

  void entry(int dirfd, const std::string& name, const std::string& path) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Sockets are taken out of the tree before it is packed.
    if (S_ISSOCK(st.st_mode)) return;
    out.emplace_back();
    size_t at = out.size() - 1;
    out[at].path = path;
    out[at].mode = st.st_mode;
    out[at].uid = st.st_uid;
    out[at].gid = st.st_gid;
    if (S_ISLNK(st.st_mode)) {
      // An unreadable target stays empty: a link that leads nowhere.
      link_target_at(dirfd, name, st, &out[at].target, nullptr);
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1) {
        auto [it, fresh] = first_name.emplace(inode_of(st), at);
        if (!fresh) {
          const QaEntry& f = out[it->second];
          out[at].holds = f.holds;
          out[at].elf = f.elf;
          out[at].info = f.info;
          out[at].interpreter = f.interpreter;
          out[at].repeat = true;
          return;
        }
      }
      // O_NOFOLLOW and O_NONBLOCK: the name swapped for a link or a pipe
      // after the lstat is neither followed nor waited on.
      UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat fst;
      if (fd.get() < 0 || ::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino) return;
      read_file(fd.get(), &out[at]);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() >= 0) dir(fd.get(), path + "/");
    }
  }

  void dir(int fd, const std::string& prefix) {
    std::vector<std::string> names;
    list_dir_fd(fd, prefix, &names, nullptr);
    for (const std::string& name : names) {
      // The content list is made after the check, always anew.
      if (prefix.empty() && (!packed_top_name(name) || name == ".icbilgi")) continue;
      entry(fd, name, prefix + name);
    }
  }
};

// --- planning ---------------------------------------------------------------

const char* const kForbidden[] = {"usr/local", "home", "root", "tmp", "var/tmp", "run",
                                  "mnt",       "media", "dev", "proc", "sys"};

// "/" followed by the directory of `path` (relative to the tree): where the
// entry lies on the installed system.
std::string installed_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "/" : "/" + path.substr(0, slash);
}

std::string octal_mode(mode_t mode) {
  char b[8];
  snprintf(b, sizeof b, "%04o", static_cast<unsigned>(mode & 07777));
  return b;
}

// A name as a warning line shows it.
std::string shown(const std::string& name) { return quote_if_control(name); }

std::string tree_name(const QaTreePath& t) { return t.build ? "derleme ağacının" : "paket ağacının"; }

struct Planner {
  const std::vector<QaEntry>& tree;
  const std::vector<QaTreePath>& trees;
  const QaMachine& machine;
  std::unordered_map<std::string, size_t> index;
  std::map<std::string, bool> machine_cache;

  Planner(const std::vector<QaEntry>& t, const std::vector<QaTreePath>& p, const QaMachine& m)
      : tree(t), trees(p), machine(m) {
    for (size_t i = 0; i < tree.size(); ++i) index.emplace(tree[i].path, i);
  }

  // The tree the absolute, clean `path` lies in, or nullptr.
  const QaTreePath* inside_tree(const std::string& path) const {
    std::string clean = clean_path(path);
    for (const QaTreePath& t : trees)
      if (path_within(clean, t.path)) return &t;
    return nullptr;
  }

  // Whether the build machine has `path`; the trees themselves do not count,
  // since they are gone once the package is installed elsewhere.
  bool on_machine(const std::string& path) {
    if (inside_tree(path)) return false;
    auto it = machine_cache.find(path);
    if (it != machine_cache.end()) return it->second;
    bool has = machine.exists && machine.exists(path);
    machine_cache.emplace(path, has);
    return has;
  }

  // Resolves the absolute path `abs` as the installed system sees it, the
  // tree's entries over the machine: true with *idx the entry (or npos for
  // the top) when the tree has it; otherwise false, with *rest the path to
  // look for on the machine ("" when nothing can be there: a file of the
  // tree in the middle of the path, or a loop of links).
  bool resolve(const std::string& abs, size_t* idx, std::string* rest) const {
    std::string path;
    *idx = std::string::npos;
    bool found = resolve_tree_path(abs, [&](const std::string& rel, TreeNode* node) {
      auto it = index.find(rel);
      if (it == index.end()) return false;
      node->mode = tree[it->second].mode;
      node->target = tree[it->second].target;
      return true;
    }, &path, rest);
    if (found && !path.empty()) *idx = index.at(path);
    return found;
  }

  // Whether the installed system will have `abs`: in the package or on the machine.
  bool installed_has(const std::string& abs) {
    size_t idx;
    std::string rest;
    if (resolve(abs, &idx, &rest)) return true;
    return !rest.empty() && on_machine(rest);
  }

  // The names the package provides as libraries: the pktlibler set.
  std::set<std::string> provided() const {
    std::set<std::string> names;
    for (const QaEntry& e : tree) {
      if (S_ISDIR(e.mode) || !library_path(e.path)) continue;
      const QaEntry* file = &e;
      if (S_ISLNK(e.mode)) {
        size_t idx;
        std::string rest;
        if (!resolve("/" + e.path, &idx, &rest) || idx == std::string::npos) continue;
        file = &tree[idx];
      }
      if (provides_library(e.path, file->elf ? &file->info : nullptr)) names.insert(provided_name(e.path));
    }
    return names;
  }

  // "derleme ağacının" or "paket ağacının", or both joined, for the trees in `which`.
  std::string tree_names(const std::vector<size_t>& which) const {
    bool build = false, pkg = false;
    for (size_t i : which) (trees[i].build ? build : pkg) = true;
    if (build && pkg) return "derleme ağacının ve paket ağacının";
    return build ? "derleme ağacının" : "paket ağacının";
  }

  // The run-path findings of one ELF file; *names_tree set when one of them
  // names a directory of a tree (the file's bytes then hold that path too).
  void run_paths(const QaEntry& e, std::vector<QaFinding>* out, bool* names_tree) const {
    for (const auto& [tag, lists] : {std::pair<const char*, const std::vector<std::string>*>{"RPATH", &e.info.rpath},
                                     {"RUNPATH", &e.info.runpath}}) {
      for (const std::string& list : *lists) {
        for (const std::string& dir : split_all(list, ":")) {
          std::string what;
          if (dir.empty()) {
            what = std::string(tag) + " girdisi boş";
          } else if (dir.starts_with("$ORIGIN") || dir.starts_with("${ORIGIN}")) {
            continue;
          } else if (dir[0] != '/') {
            what = std::string(tag) + " girdisi göreli: " + shown(dir);
          } else if (const QaTreePath* t = inside_tree(dir)) {
            what = std::string(tag) + " girdisi " + tree_name(*t) + " içinde: " + shown(dir);
            *names_tree = true;
          } else {
            continue;
          }
          out->push_back({"rpath", e.path, what});
        }
      }
    }
  }

  // `text` with a leading $ORIGIN (the dynamic linker's name for the
  // directory of the file that asks) as the installed system will see it.
  static std::string expand_origin(std::string text, const QaEntry& e) {
    for (const char* origin : {"${ORIGIN}", "$ORIGIN"})
      if (text.starts_with(origin)) text = installed_dir(e.path) + text.substr(strlen(origin));
    return text;
  }

  // The directories an ELF file's run paths add for its libraries, as the
  // installed system will see them.
  std::vector<std::string> search_dirs(const QaEntry& e) const {
    std::vector<std::string> dirs;
    for (const std::vector<std::string>* lists : {&e.info.runpath, &e.info.rpath}) {
      for (const std::string& list : *lists) {
        for (const std::string& entry : split_all(list, ":")) {
          std::string dir = expand_origin(entry, e);
          if (!dir.empty() && dir[0] == '/' && dir.find('$') == std::string::npos) dirs.push_back(dir);
        }
      }
    }
    dirs.insert(dirs.end(), machine.lib_dirs.begin(), machine.lib_dirs.end());
    return dirs;
  }

  void missing_libs(const QaEntry& e, const std::set<std::string>& provided, std::vector<QaFinding>* out) {
    std::vector<std::string> dirs;
    bool have_dirs = false;
    for (const std::string& name : e.info.needed) {
      bool found;
      if (name.find('/') != std::string::npos) {
        // A path: the linker loads it as it stands, after $ORIGIN; one with
        // another of its tokens ($LIB, $PLATFORM) is not judged.
        std::string path = expand_origin(name, e);
        found = path.find('$') != std::string::npos || (path[0] == '/' && installed_has(path));
      } else {
        found = provided.count(name) > 0;
        if (!found && !have_dirs) dirs = search_dirs(e), have_dirs = true;
        for (size_t i = 0; !found && i < dirs.size(); ++i) found = installed_has(dirs[i] + "/" + name);
      }
      if (!found)
        out->push_back({"eksik-kutuphane", e.path,
                        "gereken " + shown(name) + " ne pakette ne de derleme makinesinin kütüphane dizinlerinde var"});
    }
  }

  void interpreter(const QaEntry& e, std::vector<QaFinding>* out, bool* names_tree) {
    const std::string& p = *e.interpreter;
    std::string what;
    if (p.empty()) {
      what = "#! satırında yorumlayıcı yok";
    } else if (p[0] != '/') {
      what = "yorumlayıcı mutlak yol değil: " + shown(p);
    } else if (const QaTreePath* t = inside_tree(p)) {
      what = "yorumlayıcı " + tree_name(*t) + " içinde: " + shown(p);
      *names_tree = true;
    } else if (!installed_has(p)) {
      what = "yorumlayıcı ne pakette ne de derleme makinesinde var: " + shown(p);
    } else {
      return;
    }
    out->push_back({"yorumlayici", e.path, what});
  }

  std::vector<QaFinding> run() {
    std::vector<QaFinding> out;
    const std::set<std::string> libs = provided();

    std::map<std::string, size_t> forbidden;  // directory -> entries below it
    for (const QaEntry& e : tree)
      for (const char* f : kForbidden)
        if (e.path.starts_with(std::string(f) + "/")) ++forbidden[f];

    // Owners: the entries below a directory told of with the same owner are
    // counted on its line rather than each on a line of its own.
    struct Owned {
      std::string prefix;
      uid_t uid;
      gid_t gid;
      size_t finding;
      size_t below = 0;
    };
    std::vector<Owned> owners;
    std::vector<Owned> told;
    std::string vcs;  // the .git or .svn directory being walked, with "/"

    for (const QaEntry& e : tree) {
      const bool reg = S_ISREG(e.mode), dir = S_ISDIR(e.mode), link = S_ISLNK(e.mode);
      // One list per code, so an entry's findings come in the codes' order.
      enum { kPath, kRpath, kLib, kLink, kForbid, kWorld, kSetuid, kOwner, kInterp, kLeft, kCodes };
      std::vector<QaFinding> by[kCodes];
      if (reg && !e.repeat) {
        bool names_tree = false;
        if (e.elf) run_paths(e, &by[kRpath], &names_tree);
        if (e.interpreter && (e.mode & 0111)) interpreter(e, &by[kInterp], &names_tree);
        if (!e.holds.empty() && !names_tree) {
          std::string list;
          for (size_t i : e.holds) list += (list.empty() ? "" : ", ") + trees[i].path;
          by[kPath].push_back({"derleme-yolu", e.path, tree_names(e.holds) + " yolunu içeriyor: " + list});
        }
        if (e.elf && elf_program(e.info)) missing_libs(e, libs, &by[kLib]);
      }
      if (link) {
        std::vector<size_t> hit;
        for (size_t i = 0; i < trees.size(); ++i)
          if (holds_path(e.target, trees[i].path)) hit.push_back(i);
        if (!hit.empty()) {
          by[kPath].push_back(
              {"derleme-yolu", e.path, "bağın hedefi " + tree_names(hit) + " yolunu içeriyor: " + shown(e.target)});
        } else {
          std::string abs = e.target.empty() ? "" : e.target[0] == '/' ? e.target : installed_dir(e.path) + "/" + e.target;
          if (abs.empty() || !installed_has(abs))
            by[kLink].push_back(
                {"kirik-bag", e.path, "bağın hedefi ne pakette ne de derleme makinesinde var: " + shown(e.target)});
        }
      }
      if (dir) {
        auto f = forbidden.find(e.path);
        if (f != forbidden.end())
          by[kForbid].push_back({"yasak-dizin", e.path,
                                 "paketlerin dosya koymadığı dizin; altında " + std::to_string(f->second) + " girdi var"});
      }
      if (!link && (e.mode & S_IWOTH) && !(dir && (e.mode & S_ISVTX)))
        by[kWorld].push_back({"herkes-yazar", e.path,
                              std::string(dir ? "herkes yazabilir ve yapışkan biti yok" : "herkes yazabilir") +
                                  " (kip " + octal_mode(e.mode) + ")"});
      if (!dir && !link && (e.mode & (S_ISUID | S_ISGID))) {
        std::string bits = (e.mode & S_ISUID) && (e.mode & S_ISGID) ? "setuid ve setgid bitleri"
                           : (e.mode & S_ISUID)                     ? "setuid biti"
                                                                    : "setgid biti";
        by[kSetuid].push_back({"setuid", e.path, bits + " açık (kip " + octal_mode(e.mode) + ")"});
      }
      while (!owners.empty() && !e.path.starts_with(owners.back().prefix)) {
        told.push_back(owners.back());
        owners.pop_back();
      }
      if (!owners.empty() && owners.back().uid == e.uid && owners.back().gid == e.gid) {
        ++owners.back().below;
      } else if (e.uid != 0 || e.gid != 0) {
        by[kOwner].push_back({"sahip", e.path,
                              "sahibi " + std::to_string(e.uid) + ":" + std::to_string(e.gid) + ", 0:0 değil"});
      }
      if (!vcs.empty() && !e.path.starts_with(vcs)) vcs.clear();
      if (vcs.empty()) {
        std::string name = last_name(e.path);
        if (dir && (name == ".git" || name == ".svn")) {
          by[kLeft].push_back({"artik", e.path, "sürüm denetimi dizini"});
          vcs = e.path + "/";
        } else if (name.ends_with(".orig") || name.ends_with(".rej")) {
          by[kLeft].push_back({"artik", e.path, "yama artığı"});
        } else if (name.ends_with("~") || name.ends_with(".swp")) {
          by[kLeft].push_back({"artik", e.path, "düzenleyici artığı"});
        }
      }
      for (int c = 0; c < kCodes; ++c) {
        if (c == kOwner && dir && !by[c].empty()) owners.push_back({e.path + "/", e.uid, e.gid, out.size()});
        out.insert(out.end(), by[c].begin(), by[c].end());
      }
    }
    while (!owners.empty()) {
      told.push_back(owners.back());
      owners.pop_back();
    }
    for (const Owned& o : told)
      if (o.below > 0) out[o.finding].text += "; altındaki " + std::to_string(o.below) + " girdi de öyle";
    return out;
  }
};

}  // namespace

bool holds_path(std::string_view bytes, std::string_view path) {
  return !path.empty() && find_path(bytes.data(), bytes.size(), path, true, true);
}

std::vector<QaEntry> walk_package(const std::string& root, const std::vector<QaTreePath>& trees) {
  Walker w(trees);
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) w.dir(fd.get(), "");
  return std::move(w.out);
}

std::vector<QaFinding> check_tree(const std::vector<QaEntry>& tree, const std::vector<QaTreePath>& trees,
                                  const QaMachine& machine) {
  return Planner(tree, trees, machine).run();
}

namespace {

void add_dir(std::vector<std::string>* dirs, std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir[0] != '/') return;
  if (std::find(dirs->begin(), dirs->end(), dir) == dirs->end()) dirs->push_back(dir);
}

// One ld.so.conf file: directories separated by blanks, ":" or ",", "#"
// comments, "include PATTERN..." (relative to the file's directory) and
// "hwcap" lines, which name no directory.
void read_ld_conf(const std::string& file, int depth, std::vector<std::string>* dirs) {
  std::string data;
  if (depth > 8 || !read_file(file, &data, nullptr)) return;
  for (std::string line : split_all(data, "\n")) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string> words;
    for (const std::string& w : split_all(line, " ")) {
      for (const std::string& x : split_all(w, "\t"))
        if (!x.empty()) words.push_back(x);
    }
    if (words.empty()) continue;
    if (words[0] == "include") {
      for (size_t i = 1; i < words.size(); ++i) {
        std::string pattern = words[i][0] == '/' ? words[i] : parent_dir(file) + "/" + words[i];
        glob_t g;
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
          for (size_t k = 0; k < g.gl_pathc; ++k) read_ld_conf(g.gl_pathv[k], depth + 1, dirs);
        }
        globfree(&g);
      }
      continue;
    }
    if (words[0] == "hwcap") continue;
    for (const std::string& w : words)
      for (const std::string& a : split_all(w, ":"))
        for (const std::string& b : split_all(a, ",")) add_dir(dirs, b);
  }
}

}  // namespace

std::vector<std::string> library_dirs(const std::string& conf) {
  std::vector<std::string> dirs;
  read_ld_conf(conf, 0, &dirs);
  for (const char* d : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) add_dir(&dirs, d);
  return dirs;
}

std::vector<QaTreePath> run_tree_paths(const Run& run) {
  std::vector<QaTreePath> out;
  auto add = [&](const std::string& path, bool build) {
    if (path.empty() || path[0] != '/') return;
    std::string p = clean_path(path);
    if (p == "/") return;
    for (const QaTreePath& t : out)
      if (t.path == p) return;
    out.push_back({p, build});
  };
  add(run.src_real, true);
  add(run.pkg_real, false);
  add(run.src_dir, true);
  add(run.pkg_dir, false);
  return out;
}

std::vector<std::string> package_check_warnings(const Run& run) {
  std::vector<QaTreePath> trees = run_tree_paths(run);
  std::vector<QaEntry> tree = walk_package(run.pkg_real.empty() ? run.pkg_dir : run.pkg_real, trees);
  QaMachine machine;
  machine.lib_dirs = library_dirs();
  machine.exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  std::vector<std::string> out;
  for (const QaFinding& f : check_tree(tree, trees, machine))
    out.push_back("paket denetimi: " + f.code + ": " + shown(f.path) + ": " + f.text);
  return out;
}
