/*
 * Counts names per device and inode, then compares each count with the link count.
 */
#include "hard_links.h"

void HardLinks::count(const struct stat& st) {
  if (st.st_nlink > 1) ++met_[inode_of(st)];
}

bool HardLinks::outside(const struct stat& st) const {
  if (st.st_nlink <= 1) return false;
  auto it = met_.find(inode_of(st));
  return it == met_.end() || it->second < st.st_nlink;
}
