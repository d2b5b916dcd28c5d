#include "config.h"

#include "ini.h"

void prepare_env(Run& run) {
  for (const char* section : {"export", "source_site"})
    for (const auto& key : ini_keys(run.config, section))
      // A quoted key may hold a "=" itself; the entry's name ends at the first.
      run.env_list.push_back(env_entry(key + "=" + ini_value(run.config, section, key)));
}
