#include "sources.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "config.h"
#include "fs.h"
#include "log.h"
#include "runner.h"
#include "text.h"

namespace {

// A name beside `store` for fetching into. Only the exact store path ever
// counts as a fetched source, so a temporary left behind by a process that
// was killed mid-download is never mistaken for one; the pid keeps two runs
// sharing a source store from writing into the same temporary.
std::string temp_beside(const std::string& store) {
  std::string base = store;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return part_name(base);
}

// Runs the fetch `cmd` that writes `tmp`, then moves `tmp` to `store`.
// Whatever way the fetch fails, `tmp` is removed and `store` left untouched.
void fetch_into(const Run& run, const std::string& cmd, const std::string& tmp, const std::string& store) {
  remove_tree(tmp);  // a leftover of an earlier process with the same pid
  remove_stale_parts(store);  // and those of runs that were killed
  try {
    run_streamed(run, cmd);
  } catch (...) {
    remove_tree(tmp);
    throw;
  }
  std::string err;
  if (!rename_path(tmp, store, &err)) {
    remove_tree(tmp);
    fatal(run, err);
  }
}

void copy_to_archive(const Run& run, const std::string& store, const std::string& archive) {
  run_streamed(run, "cp -r " + shell_path(store) + " " + shell_path(archive));
}

// The 0-based index named by a checksum's order: decimal digits only
// (leading zeros allowed), from 1 to `count`.
bool source_index(const std::string& order, size_t count, size_t* index) {
  if (order.empty()) return false;
  size_t n = 0;
  for (char c : order) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
    // Appending digits never makes n smaller, so stopping here also keeps
    // very long orders from overflowing.
    if (n > count) return false;
  }
  if (n == 0) return false;
  *index = n - 1;
  return true;
}

// curl and git read a word that begins with "-" as an option even when it is
// quoted (curl's -K names a configuration file, git's --upload-pack a
// command), so such an address is never handed to them.
void check_address(const Run& run, const std::string& address) {
  if (!address.empty() && address[0] == '-') fatal(run, "geçersiz kaynak adresi:" + address);
}

// A file source is written into the build tree; the directory it lands in
// must be the build tree's own, not one reached through a link out of it.
void check_in_build_tree(const Run& run, const std::string& store) {
  std::string tree, parent;
  if (!resolve_existing(run.src_dir, &tree, nullptr) || !resolve_existing(parent_dir(store), &parent, nullptr) ||
      !path_within(parent, tree))
    fatal(run, "kaynak dosyası derleme ağacının dışına yazardı:" + store);
}

// The build tree's symbolic links, relative to it: what an archive could
// write through.
std::set<std::string> tree_links(const std::string& root) {
  std::set<std::string> links;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  walk_tree(base, [&](const std::string& path, const struct stat& st, int err) {
    if (err == 0 && S_ISLNK(st.st_mode) && path.size() > base.size()) links.insert(path.substr(base.size() + 1));
    return true;
  });
  return links;
}

// A name as tar lists it with --quoting-style=c: in double quotes, with C
// escapes. False for a line that is not such a name (a message).
bool unquote_c(std::string_view line, std::string* out) {
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return false;
  out->clear();
  for (size_t i = 1; i + 1 < line.size(); ++i) {
    char c = line[i];
    if (c != '\\' || i + 2 >= line.size()) {
      out->push_back(c);
      continue;
    }
    char e = line[++i];
    if (e >= '0' && e <= '7') {
      int v = 0;
      for (int k = 0; k < 3 && i + 1 < line.size() && line[i] >= '0' && line[i] <= '7'; ++k, ++i) v = v * 8 + (line[i] - '0');
      --i;
      out->push_back(static_cast<char>(v));
      continue;
    }
    static const char kFrom[] = "abfnrtv", kTo[] = "\a\b\f\n\r\t\v";
    const char* at = strchr(kFrom, e);
    out->push_back(at && e ? kTo[at - kFrom] : e);
  }
  return true;
}

// Refuses an archive with a member that would be written through a link of
// the build tree (left there by an earlier source) that leads out of it.
// tar replaces a link when the archive holds an entry of that very name (a
// directory entry included), so only members below a link that the archive
// has not replaced by then go through it. Links the archive makes itself are
// tar's own business: it never writes through those.
void check_members(const Run& run, const Source& s) {
  std::set<std::string> links = tree_links(run.src_dir);
  if (links.empty()) return;
  std::string tree;
  if (!resolve_existing(run.src_dir, &tree, nullptr)) return;
  std::string listing = run_captured(run, "tar --quoting-style=c -tf " + shell_path(s.store));
  std::string member;
  for (const std::string& line : split_all(listing, "\n")) {
    if (!unquote_c(line, &member)) continue;
    std::vector<std::string> comps;
    for (const std::string& c : split_components(member))
      if (c != ".") comps.push_back(c);
    std::string prefix;
    for (size_t k = 0; k < comps.size(); ++k) {
      prefix += (k ? "/" : "") + comps[k];
      if (!links.count(prefix)) continue;
      if (k + 1 == comps.size()) {
        links.erase(prefix);  // replaced by this entry
        break;
      }
      char buf[PATH_MAX];
      if (!::realpath((run.src_dir + prefix).c_str(), buf) || !path_within(buf, tree))
        fatal(run, "arşiv üyesi derleme ağacının dışına yazardı:" + member + " (" + s.store + ")");
    }
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Moves a downloaded source that failed its checksum out of the store's way,
// so the next run fetches it again, and keeps it under its digest's first
// eight digits for a look at what was actually served.
void set_aside(const Run& run, const Talimat& t, const std::string& store, const std::string& digest) {
  std::string kept = store + "." + digest.substr(0, 8);
  if (::rename(store.c_str(), kept.c_str()) != 0) {
    log_line(run, "uyumsuz dosya kenara alınamadı: " + sys_error("rename", store, errno));
    return;
  }
  log_line(run, "uyumsuz dosya kenara alındı: " + kept + "; sonraki çalışma yeniden indirir. Kaynak gerçekten "
                "değiştiyse \"ruvd " + t.dir + " -g\" talimattaki toplamları yeniler");
}

}  // namespace

bool downloadFile(const Run& run, const std::string& address, const std::string& store) {
  check_address(run, address);
  // The address has been expanded once already: quoted, and with curl's own
  // "{a,b}" and "[1-9]" patterns off, it is fetched exactly as it stands.
  std::string probe = run_captured(run, "curl --globoff --head " + shell_quote(address), true);
  if (probe.find("404 Not Found") != std::string::npos) fatal(run, "Dosya bulunamadı:" + address);
  // --fail: an error page served with a failing status is not saved as the source.
  std::string tmp = temp_beside(store);
  fetch_into(run, "curl --globoff --fail --progress-bar -L " + shell_quote(address) + " --output " + shell_quote(tmp),
             tmp, store);
  return true;
}

void gitClone(const Run& run, const std::string& address, const std::string& store) {
  check_address(run, address);
  std::string tmp = temp_beside(store);
  fetch_into(run, "git clone " + shell_quote(address) + " " + shell_quote(tmp), tmp, store);
}

void gitPull(const Run& run, const std::string& store) { run_streamed(run, "cd " + shell_quote(store) + " ;git pull"); }

bool copy_file(const std::string& src, const std::string& dst) {
  std::string data, err;
  if (!read_regular_file(src, LinkRule::Follow, kCopyMaxBytes, &data, &err)) {
    out_line(err);
    return false;
  }
  return write_copy(dst, data);
}

bool write_copy(const std::string& dst, const std::string& data) {
  std::string err;
  if (!write_file(dst, data, 0644, &err)) {
    out_line("Error creating " + dst);
    out_line(err);
    return false;
  }
  return true;
}

void make_source_store(const Run& run, const Talimat& t) {
  bool needed = false;
  for (const Source& s : t.sources) needed = needed || s.stype != "file";
  if (!needed) return;
  // A missing or empty SOURCES_DIR would put url and git sources at the root.
  std::string value = run.sources_dir, why;
  if (!value.empty()) value.pop_back();  // the "/" the directory was given
  if (!dir_setting_ok("SOURCES_DIR", value, &why)) fatal(run, why);
  if (path_exists(run.sources_dir)) return;
  if (!make_dirs(run.sources_dir, 0777)) fatal(run, "kaynak dizini oluşturulamadı: " + sys_error("mkdir", run.sources_dir, errno));
  log_line(run, "kaynak dizini yoktu, oluşturuldu: " + run.sources_dir);
}

void fetch_sources(const Run& run, const Talimat& t) {
  make_source_store(run, t);
  for (const Source& s : t.sources) {
    if (path_exists(s.store)) {
      log_line(run, "dosya zaten var: " + s.store);
      if (s.stype == "git") {
        gitPull(run, s.store);
        if (!path_exists(t.archive)) copy_to_archive(run, s.store, t.archive);
      }
      continue;
    }
    if (s.stype == "file") {
      check_in_build_tree(run, s.store);
      std::string why;
      if (!recipe_file_ok(t, s.path, &why)) fatal(run, "dosya kaynağı kullanılamaz: " + why);
      if (!copy_file(s.path, s.store)) fatal(run, "dosya kaynağı kopyalanamadı:" + s.path);
      log_line(run, "dosya kopyalama: " + s.store);
    } else if (s.stype == "url") {
      downloadFile(run, s.path, s.store);
    } else if (s.stype == "git") {
      gitClone(run, s.path, s.store);
      log_line(run, "----------------------");
      copy_to_archive(run, s.store, t.archive);
    }
  }
}

std::string calculate_hash(const Run& run, const std::string& htype, const std::string& path) {
  // A FIFO or device at the store path is refused, never waited on or read without end.
  std::string err;
  UniqueFd file(open_regular_at(AT_FDCWD, path, path, LinkRule::Follow, &err));
  if (file.get() < 0) fatal(run, err);
  const int fd = file.get();
  const EVP_MD* md = htype == "sha256" ? EVP_sha256() : htype == "sha512" ? EVP_sha512() : nullptr;
  if (!md) fatal(run, "bilinmeyen hash türü: " + htype);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) fatal(run, "hash hesaplanamadı: " + path);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint; failure is harmless
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    check_interrupt(run);  // a large file takes a while, and no child runs meanwhile
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(run, sys_error("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) fatal(run, "hash hesaplanamadı: " + path);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

void check_sources(const Run& run, const Talimat& t) {
  log_line(run, "Dosyaların tutarlılık kontrolü yapılacak.");
  for (const Hash& h : t.hashes) {
    size_t i = 0;
    if (!source_index(h.order, t.sources.size(), &i)) fatal(run, "geçersiz kaynak sırası: " + h.htype + " " + h.order);
    const std::string& store = t.sources[i].store;
    if (isDir(store)) {
      log_line(run, "Hash kontrol dizin için pas geçildi " + store);
      continue;
    }
    std::string got = calculate_hash(run, h.htype, store);
    if (got != h.value) {
      log_line(run, "sağlama toplamı uyuşmuyor: " + store + " beklenen " + h.htype + " " +
                        (h.value.empty() ? "(boş)" : h.value) + " hesaplanan " + got);
      if (t.sources[i].stype == "url") set_aside(run, t, store, got);
      fatal(run, store + "-");
    }
    out_line(store + " +");
  }
}

void extract_sources(const Run& run, const Talimat& t) {
  log_line(run, "Dosyaların dışarı çıkarması yapılacak.");
  for (const Source& s : t.sources) {
    if (s.stype == "file" || s.stype == "git" || !s.extract) continue;
    check_members(run, s);
    run_streamed(run, "tar xf " + shell_path(s.store) + " -C " + shell_path(run.src_dir));
  }
}
