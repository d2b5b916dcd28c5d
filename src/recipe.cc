#include "recipe.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>


#include "expand.h"
#include "fs.h"
#include "log.h"
#include "runner.h"
#include "settings.h"
#include "shell.h"
#include "text.h"

std::string apply_template(const std::string& text, const std::string& data) {
  TemplateOutcome r = run_template(text, data);
  if (!r.parsed) abort_run(r.error);
  return r.out;
}

namespace {

// The configuration's template at section/key applied to `data`.
std::string apply_config_template(const Run& run, const std::string& section, const std::string& key,
                                  const std::string& data) {
  return apply_template(ini_value(run.config, section, key), data);
}

}  // namespace

namespace {

// The archive directory is where the scripts start and a git source is
// copied to: a place of the build tree. An absolute value or one with ".."
// would put it elsewhere, and so would a link of the build tree on its way.
void check_arsiv(const Run& run, const std::string& arsiv) {
  bool bad = !relative_inside(arsiv);
  std::string tree, real;
  if (!bad && resolve_existing(run.src_dir, &tree, nullptr) && resolve_existing(run.src_dir + arsiv, &real, nullptr))
    bad = !path_within(real, tree);
  if (bad) fatal(run, "geçersiz arsiv, derleme ağacının dışında:" + arsiv);
}

}  // namespace

void check_recipe_dir(const Run& run, const std::string& dir, Talimat* t) {
  std::string last = last_name(dir);
  if (split_recipe_name(last, t)) return;
  // The fatal line stays one line: a name with a control byte is shown quoted.
  fatal(run, "talimat dizin adı isim#sürüm-devir biçiminde değil:" + quote_if_control(last));
}

namespace {

// A header value is one line of the header file and of the summary: a line
// break in it would make lines of its own there.
std::string header_value(const Run& run, const Ini& recipe, const char* key) {
  std::string value = ini_value(recipe, "paket", key);
  if (value.find_first_of("\n\r") != std::string::npos)
    fatal(run, std::string("[paket] değeri birden çok satır tutuyor:") + key);
  return value;
}

}  // namespace

void parse_headers(const Run& run, const Ini& recipe, Talimat& t) {
  check_recipe_dir(run, t.dir, &t);
  t.description = header_value(run, recipe, "tanim");
  t.packager = header_value(run, recipe, "paketci");
  t.group = header_value(run, recipe, "grup");
  t.url = header_value(run, recipe, "url");
  std::string arsiv = ini_value(recipe, "paket", "arsiv");
  if (!arsiv.empty()) check_arsiv(run, arsiv);
  t.archive = arsiv.empty() ? run.src_dir + t.name + "-" + t.version : run.src_dir + arsiv;
  t.build_script = "cd " + shell_text(t.archive) + "\n";
  t.install_script = t.build_script;
}

void prepare_pkg_env(Run& run, const Talimat& t) {
  // Recipe text, each of them (the names come from the directory's name):
  // with the sandbox on, a shell that expands them runs in it.
  run.env_list.push_back({"isim", shell_text(t.name), true, true});
  run.env_list.push_back({"surum", shell_text(t.version), true, true});
  run.env_list.push_back({"devir", shell_text(t.release), true, true});
  run.env_list.push_back({"url", t.url, true, true});  // expanded like the recipe's addresses
  run.env_list.push_back({"SRC_DIR", shell_text(t.archive), true, true});
  run.env_list.push_back({"TDIR", shell_text(t.dir), true, true});
}

namespace {

// A store name lies inside the source store and may hold folders; it is
// refused when absolute or when a component is empty, "." or "..". An empty
// name is refused only where a source is fetched.
bool store_name_ok(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '/') return false;
  for (const std::string& c : split_all(name, "/"))
    if (c.empty() || c == "." || c == "..") return false;
  return true;
}

Source make_source(const Run& run, const Talimat& t, const std::string& key, const std::string& value) {
  Source src;
  std::string s = apply_config_template(run, "source", key, value);
  if (s.empty()) s = value;

  size_t bang = s.find('!');
  if (bang != std::string::npos) {
    src.extract = false;
    s.erase(bang, 1);
  }
  if (s.find("::") != std::string::npos) {
    std::vector<std::string> pieces = split_all(s, "::");
    src.path = pieces[0];
    src.unexpanded = true;
    src.store = run.sources_dir + evalsh(run, pieces[1]);
  }
  src.stype = key == "git" ? "git" : "url";
  std::string name = src.store.empty() ? "" : src.store.substr(run.sources_dir.size());
  if (key == "dosya") {
    std::string file = evalsh(run, s);
    src.path = t.dir + "/" + file;
    src.store = run.src_dir + evalsh(run, s);
    src.stype = "file";
    src.unexpanded = false;
    // A file of the recipe directory, copied into the build tree: neither
    // side may climb out of its directory.
    if (!relative_inside(file) || !relative_inside(src.store.substr(run.src_dir.size())))
      fatal(run, "geçersiz dosya kaynağı:" + file);
    return src;
  }
  if (src.store.empty()) {
    std::string exp = evalsh(run, s);
    src.path = exp;
    // A git source's pin is no part of the name its clone is kept under.
    std::string base = exp;
    if (src.stype == "git") git_pin(exp, &base);
    name = last_name(base);
    src.store = run.sources_dir + name;
  }
  if (!store_name_ok(name)) fatal(run, "geçersiz kaynak deposu adı:" + name + " (" + s + ")");
  return src;
}

}  // namespace

void parse_sources(const Run& run, const Ini& recipe, Talimat& t) {
  for (const auto& key : ini_keys(recipe, "kaynak")) {
    for (const auto& value : ini_values(recipe, "kaynak", key)) {
      Source src = make_source(run, t, key, value);
      src.order = std::to_string(t.sources.size() + 1);
      t.sources.push_back(std::move(src));
    }
  }
  std::string line = "---- [";
  for (size_t i = 0; i < t.sources.size(); ++i) {
    const Source& s = t.sources[i];
    if (i) line += " ";
    line += "{" + s.path + " " + s.store + " " + s.stype + " " + s.order + " " +
            (s.extract ? "true" : "false") + "}";
  }
  line += "]";
  out_line(line);
}

void parse_hashes(const Ini& recipe, Talimat& t) {
  for (const char* section : {"sha256", "sha512"})
    for (const auto& key : ini_keys(recipe, section))
      t.hashes.push_back(Hash{section, ini_value(recipe, section, key), key});
}

void parse_build(const Run& run, const Ini& recipe, Talimat& t, const std::string& section) {
  const std::string role = run.section_roles.at(section);
  std::string& script = role == "build" ? t.build_script : t.install_script;
  // A missing or empty section leaves the script at its "cd" line.
  for (const ScriptLine& l : script_lines(recipe, section)) {
    std::string result = l.key.empty() ? "" : apply_config_template(run, role, l.key, l.value);
    // Named lines: a template may hand the line over to build_type and then
    // on to install_type, under the same name; a missing entry is empty.
    hand_over_named_line(run, l.value, &result, nullptr);
    script += result + "\n";
  }
}

std::string summary_text(const Talimat& t) {
  std::string s = "[paket]\nisim=" + t.name + "\nsurum=" + t.version + "\ndevir=" + t.release +
                  "\ntanim=" + t.description + "\nurl=" + t.url + "\npaketci=" + t.packager +
                  "\ngrup=" + t.group + "\narsiv=" + t.archive + "\n\t\n";
  s += "[kaynak]\n";
  for (const auto& src : t.sources) s += src.order + " =" + src.stype + "|" + src.path + "->" + src.store + "\n";
  s += "[hash]\n";
  for (const auto& h : t.hashes) s += h.order + " =" + h.htype + "|" + h.value + "\n";
  s += "[derle]\n" + t.build_script + "\n";
  s += "[pakur]\n" + t.install_script + "\n";
  return s;
}

void Print(const Talimat& t) { write_out(1, summary_text(t)); }
