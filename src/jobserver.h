// An outer make's jobserver, as ruvd finds it in MAKEFLAGS at start: under
// `make -j`, the recipes' own make should share the outer make's job slots
// rather than run alone (or, with a jobserver that is gone, warn and run
// serially).
#ifndef RUVD_JOBSERVER_H_
#define RUVD_JOBSERVER_H_

#include <optional>
#include <string>
#include <vector>

struct Jobserver {
  // The jobserver's two descriptors, open in this process and inherited
  // (not close-on-exec), which every command gets at the same numbers.
  std::vector<int> fds;
  // MAKEFLAGS as the commands get it: the same, or without the words of a
  // jobserver that is not there (nothing left: unset).
  std::optional<std::string> makeflags;
  bool changed = false;
};

// What `makeflags` (MAKEFLAGS, or null when unset) says about a jobserver:
// "--jobserver-auth=R,W" (or the older "--jobserver-fds=R,W") naming two
// inherited pipes, or "--jobserver-auth=fifo:PATH" naming a FIFO, is kept;
// one whose descriptors or FIFO are not there is stale, and its words go,
// with the "-j" words that came with it.
Jobserver find_jobserver(const char* makeflags);

#endif  // RUVD_JOBSERVER_H_
