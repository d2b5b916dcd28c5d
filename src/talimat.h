// The recipe record: what a recipe says, as plain data, with the few pure
// rules about its pieces. Every layer may use it; it uses none.
#ifndef RUVD_TALIMAT_H_
#define RUVD_TALIMAT_H_

#include <string>
#include <vector>

// The recipe file's script sections, kept as text by the INI reader.
extern const std::vector<std::string> kRecipeRawSections;

struct Source {
  std::string path;   // address (url, git) or recipe-directory file (file)
  std::string store;  // where the fetched source lies
  std::string stype;  // "url", "git" or "file"
  std::string order;  // 1-based position, decimal
  bool extract = true;
  // True when `path` is the part before "::" as written: it is expanded when
  // the source is fetched, so the summary shows it as the recipe has it.
  bool unexpanded = false;
};

struct Hash {
  std::string htype;  // "sha256" or "sha512"
  std::string value;  // expected digest as written
  std::string order;  // position of the source it names, as written
};

// A git address may end in "#tag=NAME", "#commit=HASH" or "#branch=NAME":
// the ref its checkout is pinned to.
struct GitPin {
  std::string kind;  // "tag", "commit", "branch", or "" when unpinned
  std::string ref;
};
// `address` without its pin, and the pin (kind "" and the address whole when
// it has none).
GitPin git_pin(const std::string& address, std::string* base);

struct Talimat {
  std::string name, version, release;
  std::string description, packager, group, url;
  std::string archive;  // absolute directory in the build tree where scripts start
  std::string dir;      // absolute recipe directory
  std::string build_script, install_script;
  std::vector<Source> sources;
  std::vector<Hash> hashes;
  // The SHA-256 digest of the recipe text as it was read at start, whatever
  // happens to the file during the run.
  std::string text_hash;
};

// The source position an order names (a checksum's key, a Hash's order):
// decimal digits only, as a number without leading zeros; "" when it is not
// one or is zero.
std::string order_position(const std::string& order);

// Whether the file `path` of the recipe directory (a dosya source, a package
// script) may be read: a regular file whose path, links resolved, lies inside
// the recipe directory. A link inside it that leads to a file inside it is
// fine. Otherwise false with *err naming the file and what is wrong; a
// missing file is left to the caller (true).
bool recipe_file_ok(const Talimat& t, const std::string& path, std::string* err);

// Cuts the recipe directory's last component "name#version-release" into the
// record; false when it lacks "#" or a "-" after it, when a piece is empty,
// or when it holds a control byte.
bool split_recipe_name(const std::string& component, Talimat* t);

#endif  // RUVD_TALIMAT_H_
