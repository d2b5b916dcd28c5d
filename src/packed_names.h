// Which top-level names of a package tree go into the package: the packing
// command takes the visible names, the meta directory and the content list,
// and nothing else of the tree's top.
#ifndef RUVD_PACKED_NAMES_H_
#define RUVD_PACKED_NAMES_H_

#include <string>

// Whether the top-level entry `name` of the package tree is packed: a name
// not starting with ".", or ".meta" or ".icbilgi".
bool packed_top_name(const std::string& name);

#endif  // RUVD_PACKED_NAMES_H_
