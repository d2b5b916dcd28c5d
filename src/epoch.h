// The fixed date of a reproducible run: the value a distribution passes in
// SOURCE_DATE_EPOCH (seconds since 1970), and the one change it makes to a
// tree, so that two runs of the same recipe leave files with the same times.
#ifndef RUVD_EPOCH_H_
#define RUVD_EPOCH_H_

#include <fcntl.h>
#include <stdint.h>

#include <string>
#include <vector>

// An enum, not a bool and a message: the driver words each refusal in its
// own terms (the value is no number, or too large a one).
enum class EpochParse { Ok, NotNumber, TooLarge };

// A plain decimal number of seconds: digits only, no sign, no blanks, no
// fraction. TooLarge when it does not fit a time stamp.
EpochParse parse_epoch(const std::string& text, int64_t* out);

// Gives every entry below `root` (and `root` itself) whose modification time
// is later than `epoch` the epoch as its modification time; older entries
// keep theirs, to the nanosecond, and access times stay as they are. A link
// gets the time itself: neither its target nor anything reached through a
// link is ever changed. An entry with hard links outside the tree is not the
// tree's alone, so it is left as it is and its path added to *kept (when
// given). On the first failure false with *err set. A relative `root` is
// taken from the directory `dirfd`.
bool clamp_mtimes(const std::string& root, int64_t epoch, std::string* err,
                  std::vector<std::string>* kept = nullptr, int dirfd = AT_FDCWD);

#endif  // RUVD_EPOCH_H_
