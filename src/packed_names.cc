/*
 * Filters top-level names; hidden ones must match exactly, so ".meta2" fails.
 */
#include "packed_names.h"

// An empty name counts as packed.
bool packed_top_name(const std::string& name) {
  return name.empty() || name[0] != '.' || name == ".meta" || name == ".icbilgi";
}
