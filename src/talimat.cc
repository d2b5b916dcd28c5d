/*
 * Rules about the text pieces of a recipe: cutting a directory name into name, version and
 * release, taking a pin off a git address, reading a source position, and deciding whether a
 * recipe file may be read. The functions share no state and can be called in any order.
 */
#include "talimat.h"

#include <errno.h>
#include <sys/stat.h>

#include "fs.h"
#include "text.h"

const std::vector<std::string> kRecipeRawSections{"derle", "pakur"};

bool recipe_file_ok(const Talimat& t, const std::string& path, std::string* err) {
  std::string real, dir, unresolved;
  if (!real_path(path, &real, &unresolved)) {
    if (path_missing(path)) return true;
    *err = unresolved;
    return false;
  }
  if (!resolve_existing(t.dir, &dir, err)) return false;
  // Both sides are resolved paths here, so a link cannot hide where it leads. The directory itself
  // is refused because it is no file inside it.
  if (!path_within(real, dir) || real == dir) {
    *err = path + ": talimat dizininin dışına bağlantı (" + real + ")";
    return false;
  }
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) {
    *err = sys_error("stat", path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = "open " + path + ": not a regular file but " + file_kind(st.st_mode);
    return false;
  }
  return true;
}

bool split_recipe_name(const std::string& component, Talimat* t) {
  // A control byte would reach the package's file names, its header and
  // every command line that names them; an empty piece gives a package
  // without a name, version or release.
  if (has_control_byte(component)) return false;
  // "a#1-2-x#y" gives name a, version 1 and release 2: a second '#' ends the rest, and a second
  // '-' ends the release.
  size_t hash = component.find('#');
  if (hash == std::string::npos) return false;
  std::string rest = component.substr(hash + 1);
  rest = rest.substr(0, rest.find('#'));
  size_t dash = rest.find('-');
  if (dash == std::string::npos) return false;
  t->name = component.substr(0, hash);
  t->version = rest.substr(0, dash);
  std::string rel = rest.substr(dash + 1);
  t->release = rel.substr(0, rel.find('-'));
  return !t->name.empty() && !t->version.empty() && !t->release.empty();
}

GitPin git_pin(const std::string& address, std::string* base) {
  *base = address;
  // The last '#' counts. "u#tag=" has no ref, so it is unpinned and keeps its fragment in base.
  size_t hash = address.rfind('#');
  if (hash == std::string::npos) return {};
  std::string frag = address.substr(hash + 1);
  for (const char* kind : {"tag", "commit", "branch"}) {
    std::string prefix = std::string(kind) + "=";
    if (frag.compare(0, prefix.size(), prefix) == 0 && frag.size() > prefix.size()) {
      *base = address.substr(0, hash);
      return {kind, frag.substr(prefix.size())};
    }
  }
  return {};
}

std::string order_position(const std::string& order) {
  if (order.empty() || order.find_first_not_of("0123456789") != std::string::npos) return "";
  // "007" gives "7", and "000" gives the empty text.
  size_t z = order.find_first_not_of('0');
  return z == std::string::npos ? "" : order.substr(z);
}
