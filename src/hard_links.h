// Files with several hard links met in a walk of a tree: a change to one name
// of such a file changes it under every name, so a change is the tree's own
// only when the walk met all of its names.
#ifndef RUVD_HARD_LINKS_H_
#define RUVD_HARD_LINKS_H_

#include <sys/stat.h>

#include <map>
#include <utility>

// The file an lstat describes, whatever name it was reached by.
using InodeId = std::pair<dev_t, ino_t>;
inline InodeId inode_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct HardLinks {
  // Counts one name of the file `st` met in the walk (a file with one name
  // needs no counting).
  void count(const struct stat& st);
  // True when the file `st` has names the walk did not meet: changing it
  // would change a file that is not the tree's alone. Asked after the walk.
  bool outside(const struct stat& st) const;

 private:
  std::map<InodeId, nlink_t> met_;
};

#endif  // RUVD_HARD_LINKS_H_
