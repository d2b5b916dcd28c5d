#include "warnings.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "config.h"
#include "fs.h"
#include "log.h"
#include "text.h"

namespace {

const char* const kSections[] = {"paket", "kaynak", "sha256", "sha512", "derle", "pakur"};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Edit distance counting a swap of two neighbours as one edit, the commonest
// typing slip ("sha265").
size_t typing_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

bool has_key(const Ini& ini, const std::string& section, const std::string& key) {
  std::vector<std::string> keys = ini_keys(ini, section);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string shown(const ScriptLine& l) {
  std::string s = l.key;
  if (!l.value.empty()) s += " = " + std::string(trim_right_space(l.value));
  return "\"" + s + "\"";
}

void script_warnings(const Run& run, const Ini& recipe, const std::string& section,
                     std::vector<std::string>* out) {
  const std::string role = run.section_roles.at(section);
  const std::string empty = ", betiğe boş satır olarak girer";
  for (const ScriptLine& l : script_lines(recipe, section)) {
    std::string where = "[" + section + "] " + shown(l) + ": ";
    if (l.key.empty() || !has_key(run.config, role, l.key)) {
      out->push_back(where + "yapılandırmanın [" + role + "] bölümünde \"" + l.key + "\" şablonu yok" + empty);
      continue;
    }
    std::string result = apply_config_template(run, role, l.key, l.value);
    for (const char* named : {"build_type", "install_type"}) {
      if (result != named) continue;
      if (l.value.empty() || !has_key(run.config, named, l.value)) {
        out->push_back(where + "yapılandırmanın [" + named + "] bölümünde \"" + l.value + "\" yok" + empty);
        break;
      }
      result = ini_value(run.config, named, l.value);
    }
  }
}

// The decimal position a checksum order names, without leading zeros.
std::string position_of(const std::string& order) {
  if (order.empty() || order.find_first_not_of("0123456789") != std::string::npos) return "";
  size_t z = order.find_first_not_of('0');
  return z == std::string::npos ? "" : order.substr(z);
}

}  // namespace

std::string nearest_section(const std::string& name) {
  std::string n = lower_ascii(trim_space(name));
  std::string best;
  size_t best_d = 3;
  for (const char* known : kSections) {
    size_t d = typing_distance(n, known);
    if (d < best_d) {
      best_d = d;
      best = known;
    }
  }
  return best;
}

std::vector<std::string> recipe_warnings(const Run& run, const Ini& recipe, const Talimat& t) {
  std::vector<std::string> out;
  for (const IniSection& s : recipe.sections) {
    if (s.name == "DEFAULT" ||
        std::find(std::begin(kSections), std::end(kSections), s.name) != std::end(kSections))
      continue;
    std::string w = "[" + s.name + "]: bilinmeyen bölüm";
    std::string near = nearest_section(s.name);
    if (!near.empty()) w += "; [" + near + "] mi?";
    out.push_back(w);
  }
  script_warnings(run, recipe, "derle", &out);
  script_warnings(run, recipe, "pakur", &out);
  std::set<std::string> named;
  for (const Hash& h : t.hashes) named.insert(position_of(h.order));
  for (const Source& s : t.sources) {
    if (s.stype == "git" || named.count(s.order)) continue;
    out.push_back("kaynak " + s.order + " (" + s.path + ") için sağlama toplamı yok, doğrulanmayacak; \"ruvd " +
                  t.dir + " -g\" talimata yazar");
  }
  return out;
}

std::string empty_tree_warning(const std::string& pkg_dir) {
  bool any = false;
  walk_tree(pkg_dir, [&](const std::string&, const struct stat& st, int err) {
    if (err == 0 && S_ISDIR(st.st_mode)) return true;
    any = true;
    return false;
  });
  if (any) return "";
  return "kurulum betiği paket dizinine hiçbir dosya kurmadı: " + pkg_dir;
}

namespace {

// A name as a warning shows it: a control byte would break the line.
std::string shown_name(const std::string& name) {
  bool control = std::any_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return control ? quote_text(name) : name;
}

}  // namespace

std::vector<std::string> left_out_warnings(const std::string& pkg_dir, const std::vector<std::string>& sockets) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  int err = 0;
  if (list_dir(pkg_dir, &names, &err)) {
    for (const std::string& n : names)
      if (n[0] == '.' && n != "." && n != ".." && n != ".meta" && n != ".icbilgi")
        out.push_back("gizli girdi pakete alınmadı: " + shown_name(n));
  }
  for (const std::string& s : sockets) out.push_back("soket paketlenemez, paket ağacından çıkarıldı: " + shown_name(s));
  return out;
}
