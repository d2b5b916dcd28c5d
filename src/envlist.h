// The environment list: the entries a recipe, the configuration and ruvd
// set for the commands, unexpanded, in the order they apply, and the list
// operations the expansion builds a child's environment with.
#ifndef RUVD_ENVLIST_H_
#define RUVD_ENVLIST_H_

#include <string>
#include <string_view>
#include <vector>

// One entry of the environment list, split once where it is made: the name
// is what precedes the first "=", the value (unexpanded) what follows it. An
// entry without any "=" is a name alone.
struct EnvEntry {
  std::string name;
  std::string value;
  bool has_value = true;
  bool from_recipe = false;  // a header entry: its value is the recipe's text
  // The entry as a child's environment holds it: "NAME=value", or the name alone.
  std::string text() const { return has_value ? name + "=" + value : name; }
  // The same entry, wherever it came from.
  bool operator==(const EnvEntry& o) const { return name == o.name && value == o.value && has_value == o.has_value; }
};

// `text` split at its first "=".
EnvEntry env_entry(std::string_view text);
std::vector<EnvEntry> env_entries(const std::vector<std::string>& texts);

// Per entry of `list`, whether its expansion may run recipe text: it is
// the recipe's own, or its text names (as $NAME, ${NAME} or a word of a
// command) an entry that is, so that a shell expanding it could evaluate
// that entry's value.
std::vector<bool> recipe_text_entries(const std::vector<EnvEntry>& list);

// Keeps each name once, at the place of its last occurrence, with that value.
std::vector<EnvEntry> last_wins(std::vector<EnvEntry> items);

// A child's environment: each entry as "NAME=value".
std::vector<std::string> env_texts(const std::vector<EnvEntry>& env);

// The environment entry i of `list` is expanded with: `own`, then the raw
// entries without entry i and the later entries of its own name, so a
// reference to its own name reaches the earlier value rather than the raw
// text itself.
std::vector<EnvEntry> entry_env(const std::vector<EnvEntry>& own, const std::vector<EnvEntry>& list, size_t i);

// `own` and the expanded entries, the last occurrence of a name winning at
// its place, as a child's environment.
std::vector<std::string> layered_env(std::vector<EnvEntry> own, const std::vector<std::string>& expanded);

#endif  // RUVD_ENVLIST_H_
