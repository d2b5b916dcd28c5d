#include "checksums.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "digest.h"
#include "fs.h"
#include "ini.h"
#include "log.h"
#include "text.h"

namespace {

std::string eol_text(IniEol eol) { return eol == IniEol::CrLf ? "\r\n" : "\n"; }

// Whether the text's last line holds nothing but white space (a byte-order
// mark on the first line counted as nothing).
bool ends_blank(std::string_view text) {
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
  std::string_view last = text.substr(0, end);
  if (nl == std::string_view::npos)
    last.remove_prefix(ini_bom_length(last));
  else
    last.remove_prefix(nl + 1);
  return trim_left_space(last).empty();
}

bool same_key(const IniKey& a, const IniKey& b) { return a.name == b.name && a.value == b.value && a.extra == b.extra; }

// Raw bodies are compared as the scripts read them, trimmed: a section added
// after a last script line that had no line feed gives that line one.
bool same_section(const IniSection& a, const IniSection& b) {
  if (a.name != b.name || a.raw != b.raw || trim_space(a.body) != trim_space(b.body) ||
      a.keys.size() != b.keys.size())
    return false;
  for (size_t i = 0; i < a.keys.size(); ++i)
    if (!same_key(a.keys[i], b.keys[i])) return false;
  return true;
}

struct TempFile {
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

// Writes `text` into a new file beside `target` with its mode and owner,
// flushed to disk; ends the run when it cannot.
void write_beside(const Run& run, const std::string& target, const struct stat& st, const std::string& text,
                  TempFile* tmp) {
  std::string dir = target.substr(0, target.rfind('/') + 1);
  std::string path = dir + ".talimat.ruvd-" + std::to_string(getpid());
  ::unlink(path.c_str());  // left by an earlier process with the same pid
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fatal(run, "talimat yazılamadı, değiştirilmedi: " + sys_error("open", path, errno));
  tmp->path = path;
  // Best effort: root may rewrite another user's recipe, which must stay
  // theirs; anyone else keeps their own, and a refusal changes nothing.
  static_cast<void>(::fchown(fd, st.st_uid, st.st_gid) == 0);
  std::string err;
  bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  if (!ok) err = sys_error("chmod", path, errno);
  if (ok) ok = write_all(fd, text, path, &err);
  if (ok && !(ok = ::fsync(fd) == 0)) err = sys_error("fsync", path, errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sys_error("close", path, errno);
  }
  if (!ok) fatal(run, "talimat yazılamadı, değiştirilmedi: " + err);
}

}  // namespace

std::string replace_checksum_section(const std::string& text, const Ini& read, const std::string& section,
                                     const std::vector<ChecksumEntry>& entries) {
  const std::string eol = eol_text(read.eol);
  std::string block;
  for (const auto& [order, digest] : entries) block += order + " = " + digest + eol;

  const IniSection* sec = ini_section(read, section);
  if (!sec || sec->headers.empty()) {
    if (entries.empty()) return text;
    std::string out = text;
    if (!out.empty() && out.back() != '\n') out += eol;
    if (!text.empty() && !ends_blank(text)) out += eol;
    return out + "[" + section + "]" + eol + block;
  }
  // The new lines go where the first key line stood, or right after the
  // first header when the section has none.
  std::string out;
  size_t from = 0;
  if (sec->key_lines.empty()) {
    const IniLine& header = sec->headers.front();
    out.append(text, 0, header.end);
    if (header.eol == IniEol::None) out += eol;
    out += block;
    from = header.end;
  } else {
    for (const IniLine& key : sec->key_lines) {
      out.append(text, from, key.start - from);
      if (&key == &sec->key_lines.front()) out += block;
      from = key.end;
    }
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string checksum_section(const Ini& recipe) {
  return ini_section(recipe, "sha512") && !ini_section(recipe, "sha256") ? "sha512" : "sha256";
}

bool same_but_checksums(const Ini& old, const Ini& written, const std::string& section,
                        const std::vector<ChecksumEntry>& entries) {
  std::vector<const IniSection*> a, b;
  for (const IniSection& s : old.sections)
    if (s.name != section) a.push_back(&s);
  for (const IniSection& s : written.sections)
    if (s.name != section) b.push_back(&s);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_section(*a[i], *b[i])) return false;
  const IniSection* sums = ini_section(written, section);
  size_t n = sums ? sums->keys.size() : 0;
  if (n != entries.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    const IniKey& k = sums->keys[i];
    if (k.name != entries[i].first || k.value != entries[i].second || !k.extra.empty()) return false;
  }
  return true;
}

ChecksumChanges plan_checksum_changes(const Ini& recipe, const std::string& section,
                                      const std::vector<ChecksumEntry>& entries) {
  ChecksumChanges out;
  std::map<std::string, std::string> old;  // position -> digest as written
  std::vector<std::string> dropped;
  if (const IniSection* sums = ini_section(recipe, section)) {
    for (const IniKey& k : sums->keys) {
      std::string pos = order_position(k.name);
      if (pos.empty() || old.count(pos))
        dropped.push_back(k.name + ": silindi " + k.value);
      else
        old[pos] = k.value;
    }
  }
  for (const auto& [order, digest] : entries) {
    auto it = old.find(order);
    if (it == old.end()) {
      out.lines.push_back(order + ": yeni " + digest);
      out.changed = true;
    } else if (!same_digest(it->second, digest)) {
      out.lines.push_back(order + ": eski " + it->second + " yeni " + digest);
      out.changed = true;
    } else {
      out.lines.push_back(order + ": aynı " + digest);
    }
    if (it != old.end()) old.erase(it);
  }
  for (const auto& [order, digest] : old) dropped.push_back(order + ": silindi " + digest);
  out.lines.insert(out.lines.end(), dropped.begin(), dropped.end());
  if (!dropped.empty()) out.changed = true;
  return out;
}

void write_checksums(const Run& run, const Ini& recipe, const Talimat& t, const ChecksumDigests& digests) {
  log_line(run, "Sağlama Toplamları Başladı");
  const std::string section = checksum_section(recipe);
  const std::vector<ChecksumEntry> entries = digests(section);

  std::string path = t.dir + "/talimat";
  // A recipe file that is a link is rewritten where it leads, and stays a link.
  std::string real;
  if (real_path(path, &real, nullptr)) path = real;
  std::string text, err;
  if (!read_regular_file(path, LinkRule::Follow, kIniMaxBytes, &text, &err)) fatal(run, "talimat okunamadı: " + err);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fatal(run, "talimat okunamadı: " + sys_error("stat", path, errno));

  const ChecksumChanges changes = plan_checksum_changes(recipe, section, entries);
  for (const std::string& line : changes.lines) log_line(run, line);
  const bool changed = changes.changed;

  if (section == "sha256" && ini_section(recipe, "sha512") && !ini_keys(recipe, "sha512").empty())
    log_warning(run, "[sha512] bölümü olduğu gibi bırakıldı");

  // The positions of the lines to replace come from the text just read.
  Ini read;
  if (!ini_parse(text, IniMode::Recipe, kRecipeRawSections, &read, &err)) fatal(run, "talimat okunamadı: " + err);
  std::string updated = replace_checksum_section(text, read, section, entries);
  out_line("[" + section + "]");
  for (const auto& [order, digest] : entries) out_line(order + " = " + digest);

  if (!changed && updated == text) {
    log_line(run, "talimat zaten güncel: " + path);
  } else {
    TempFile tmp;
    write_beside(run, path, st, updated, &tmp);
    Ini check;
    if (!ini_load(tmp.path, IniMode::Recipe, kRecipeRawSections, &check, &err))
      fatal(run, "yeni talimat okunamadı, talimat değiştirilmedi: " + err);
    if (!same_but_checksums(recipe, check, section, entries))
      fatal(run, "yeni talimat beklenenden farklı okundu, talimat değiştirilmedi: " + path);
    if (::rename(tmp.path.c_str(), path.c_str()) != 0)
      fatal(run, "talimat yazılamadı, değiştirilmedi: " + sys_error("rename", tmp.path, errno));
    tmp.keep = true;
    log_line(run, "talimat güncellendi: " + path);
  }
  log_line(run, "Sağlama Toplamları Bitti");
}
