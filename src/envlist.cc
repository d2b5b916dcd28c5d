#include "envlist.h"

#include <unordered_map>

#include "shell.h"

using Env = std::vector<EnvEntry>;

EnvEntry env_entry(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {std::string(text), "", false};
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)), true};
}

std::vector<EnvEntry> env_entries(const std::vector<std::string>& texts) {
  std::vector<EnvEntry> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(env_entry(t));
  return out;
}

namespace {

// Whether `text` holds `name` as a whole word of name bytes.
bool names(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    bool before = at > 0 && identifier_byte(text[at - 1]);
    bool after = at + name.size() < text.size() && identifier_byte(text[at + name.size()]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

std::vector<bool> recipe_text_entries(const std::vector<EnvEntry>& list) {
  std::vector<bool> out(list.size(), false);
  std::vector<std::string_view> tainted;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].from_recipe) {
      out[i] = true;
      tainted.push_back(list[i].name);
    }
  // Until nothing more is reached: an entry can name one later in the list.
  for (bool grew = !tainted.empty(); grew;) {
    grew = false;
    for (size_t i = 0; i < list.size(); ++i) {
      if (out[i]) continue;
      for (size_t k = 0; k < tainted.size() && !out[i]; ++k) out[i] = names(list[i].value, tainted[k]);
      if (out[i]) {
        tainted.push_back(list[i].name);
        grew = true;
      }
    }
  }
  return out;
}

// Keeps each name once, at the place of its last occurrence, with that value.
Env last_wins(Env items) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < items.size(); ++i) last[items[i].name] = i;
  std::vector<bool> keep(items.size());
  for (const auto& [name, i] : last) keep[i] = true;
  Env out;
  out.reserve(last.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (keep[i]) out.push_back(std::move(items[i]));
  return out;
}

// A child's environment: each entry as "NAME=value".
std::vector<std::string> env_texts(const Env& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const EnvEntry& e : env) out.push_back(e.text());
  return out;
}

// The environment entry i's expansion sees: ours, then the raw entries
// without entry i and the later entries of its own name, so a reference to
// its own name reaches the earlier value rather than the raw text itself.
Env entry_env(const Env& own, const Env& list, size_t i) {
  Env env(own);
  const std::string& name = list[i].name;
  for (size_t j = 0; j < list.size(); ++j)
    if (j < i || (j > i && list[j].name != name)) env.push_back(list[j]);
  return last_wins(std::move(env));
}

// Our own environment and the expanded entries, the last occurrence of a
// name winning at its place.
std::vector<std::string> layered_env(Env own, const std::vector<std::string>& expanded) {
  for (const std::string& e : expanded) own.push_back(env_entry(e));
  return env_texts(last_wins(std::move(own)));
}
