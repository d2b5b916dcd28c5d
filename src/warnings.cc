/*
 * Gathers warnings about a recipe, the configuration it is built with and the package tree, and
 * returns them as Turkish texts. recipe_warnings() passes one vector through its checks, so their
 * order is the order of the messages. The source and script checks really run the configured
 * templates, and one that does not parse aborts the run instead of giving a warning. Unknown names
 * are compared with the known ones by edit distance to offer a suggestion.
 */
#include "warnings.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "fs.h"
#include "log.h"
#include "packed_names.h"
#include "settings.h"
#include "text.h"

namespace {

const char* const kSections[] = {"paket", "kaynak", "sha256", "sha512", "derle", "pakur"};

// The sections of ruvd.ini that the program reads.
const char* const kConfigSections[] = {"export", "source_site", "source",  "build", "install",
                                       "build_type", "install_type", "files"};

// The keys of [paket] the record takes, and the three it never reads (the
// directory name gives them).
const char* const kHeaderKeys[] = {"tanim", "paketci", "grup", "url", "arsiv"};
const char* const kNameKeys[] = {"isim", "surum", "devir"};

// Edit distance counting a swap of two neighbours as one edit, the commonest
// typing slip ("sha265").
size_t typing_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b; row 0 and
  // column 0 are the cost against an empty string.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "sha265" and "sha256" at i = j = 6 the last two characters are crossed, so the result
      // is d[4][4] + 1 = 1, where two replacements would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The name among [first, last) nearest to `name` (case, blanks and up to two
// typing mistakes apart), or "" when none is that close.
template <typename It>
std::string nearest_name(const std::string& name, It first, It last) {
  std::string n = lower_ascii(std::string(trim_space(name)));
  std::string best;
  // Starting at 3 with a strict comparison admits distances 0 to 2, and on a tie the earlier name
  // stays.
  size_t best_d = 3;
  for (It it = first; it != last; ++it) {
    std::string known(*it);
    size_t d = typing_distance(n, known);
    // The second test keeps short names from matching anything: a known name of two letters allows
    // one mistake, not both letters replaced.
    if (d < best_d && d < std::max<size_t>(known.size(), 2)) {
      best_d = d;
      best = known;
    }
  }
  return best;
}

std::string shown(const ScriptLine& l) {
  std::string s = l.key;
  if (!l.value.empty()) s += " = " + std::string(trim_right_space(l.value));
  return "\"" + s + "\"";
}

std::string template_failure(const std::string& section, const std::string& key, const std::string& err,
                             const std::string& result) {
  return "ruvd.ini [" + section + "] \"" + key + "\" şablonu çalışırken hata verdi: " + err +
         "; sonuç hatadan önce yazılanla kalır: " + quote_text(result);
}

// The configuration's template at section/key applied to `data`; one that
// does not parse aborts the run, as the build would.
TemplateOutcome checked_template(const Run& run, const std::string& section, const std::string& key,
                                 const std::string& data) {
  TemplateOutcome r = run_template(ini_value(run.config, section, key), data);
  if (!r.parsed) abort_run(r.error);
  return r;
}

// Sources whose template fails while it runs (the address is then what it
// wrote before the failure).
void source_warnings(const Run& run, const Ini& recipe, std::vector<std::string>* out) {
  for (const std::string& key : ini_keys(recipe, "kaynak")) {
    // A key without a template in [source] is passed over here without a warning.
    if (!ini_has_key(run.config, "source", key)) continue;
    for (const std::string& value : ini_values(recipe, "kaynak", key)) {
      TemplateOutcome r = checked_template(run, "source", key, value);
      if (!r.executed)
        out->push_back("[kaynak] \"" + key + " = " + value + "\": " + template_failure("source", key, r.error, r.out));
    }
  }
}

// Keys of [paket] that nothing reads: a misspelt "tanim" would leave the
// description empty without a word.
void header_warnings(const Ini& recipe, std::vector<std::string>* out) {
  for (const std::string& key : ini_keys(recipe, "paket")) {
    if (std::find(std::begin(kHeaderKeys), std::end(kHeaderKeys), key) != std::end(kHeaderKeys)) continue;
    // Tested before the suggestion, so that these keys get their explanation instead of a guess at
    // another name.
    if (std::find(std::begin(kNameKeys), std::end(kNameKeys), key) != std::end(kNameKeys)) {
      out->push_back("[paket] " + key + ": okunmaz; isim, sürüm ve devir talimat dizininin adından gelir");
      continue;
    }
    std::string w = "[paket] " + key + ": bilinmeyen anahtar";
    std::string near = nearest_name(key, std::begin(kHeaderKeys), std::end(kHeaderKeys));
    if (!near.empty()) w += "; " + near + " mi?";
    out->push_back(w);
  }
}

// Sections of ruvd.ini the program does not read: a misspelt [build] would
// otherwise show up as recipe lines without templates.
void config_warnings(const Run& run, std::vector<std::string>* out) {
  std::set<std::string> known(std::begin(kConfigSections), std::end(kConfigSections));
  // The roles name the sections in which script_warnings() looks up its templates, so they count
  // as known, and can be suggested, besides the fixed list.
  for (const auto& [section, role] : run.section_roles) known.insert(role);
  for (const IniSection& s : run.config.sections) {
    if (s.name == "DEFAULT" || known.count(s.name)) continue;
    std::string w = "ruvd.ini [" + s.name + "]: bilinmeyen bölüm";
    std::string near = nearest_name(s.name, known.begin(), known.end());
    if (!near.empty()) w += "; [" + near + "] mi?";
    out->push_back(w);
  }
}

void script_warnings(const Run& run, const Ini& recipe, const std::string& section,
                     std::vector<std::string>* out) {
  // at() throws when the section has no role, so run.section_roles must hold both "derle" and
  // "pakur".
  const std::string role = run.section_roles.at(section);
  const std::string empty = ", betiğe boş satır olarak girer";
  for (const ScriptLine& l : script_lines(recipe, section)) {
    std::string where = "[" + section + "] " + shown(l) + ": ";
    // Without a template there is nothing to run, so the line gets this one warning and the loop
    // moves on.
    if (l.key.empty() || !ini_has_key(run.config, role, l.key)) {
      out->push_back(where + "yapılandırmanın [" + role + "] bölümünde \"" + l.key + "\" şablonu yok" + empty);
      continue;
    }
    TemplateOutcome r = checked_template(run, role, l.key, l.value);
    if (!r.executed) out->push_back(where + template_failure(role, l.key, r.error, r.out));
    // Goes on even after a failed template, with the text written up to the failure, so one line
    // can yield two warnings.
    std::string result = r.out;
    std::string err;
    if (!hand_over_named_line(run, l.value, &result, &err)) out->push_back(where + err + empty);
  }
}

}  // namespace

std::string nearest_section(const std::string& name) { return nearest_name(name, std::begin(kSections), std::end(kSections)); }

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
  config_warnings(run, &out);
  header_warnings(recipe, &out);
  source_warnings(run, recipe, &out);
  script_warnings(run, recipe, "derle", &out);
  script_warnings(run, recipe, "pakur", &out);
  std::set<std::string> named;
  // A hash's order goes through order_position() before it is compared with a source's order; one
  // hash at a position is enough to keep that source quiet.
  for (const Hash& h : t.hashes) named.insert(order_position(h.order));
  for (const Source& s : t.sources) {
    if (s.stype == "git" || named.count(s.order)) continue;
    out.push_back("kaynak " + s.order + " (" + s.path + ") için sağlama toplamı yok, doğrulanmayacak; \"ruvd " +
                  t.dir + " -g\" talimata yazar");
  }
  return out;
}

std::string empty_tree_warning(const std::string& pkg_dir) {
  bool any = false;
  // Looks for an entry that is not a directory, so a tree of nothing but directories gives the
  // warning. An entry reported with an error also counts as a find, because it does not show that
  // the tree is empty.
  walk_tree(pkg_dir, [&](const std::string&, const struct stat& st, const std::string& err) {
    if (err.empty() && S_ISDIR(st.st_mode)) return true;
    any = true;
    return false;
  });
  if (any) return "";
  return "kurulum betiği paket dizinine hiçbir dosya kurmadı: " + pkg_dir;
}

std::vector<std::string> left_out_warnings(const std::string& pkg_dir, const std::vector<std::string>& sockets) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  // If the directory cannot be listed, the check of its top-level names is skipped and the sockets
  // are still reported.
  if (list_dir(pkg_dir, &names, nullptr)) {
    for (const std::string& n : names)
      if (!packed_top_name(n))
        out.push_back("gizli girdi pakete alınmadı: " + quote_if_control(n));
  }
  for (const std::string& s : sockets) out.push_back("soket paketlenemez, paket ağacından çıkarıldı: " + quote_if_control(s));
  return out;
}
