// The checksum mode: write a recipe's source digests into its checksum
// section in place, leaving every other byte of the file as the maintainer
// wrote it.
#ifndef RUVD_CHECKSUMS_H_
#define RUVD_CHECKSUMS_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ini.h"
#include "talimat.h"
#include "run.h"

// One "N = digest" line to write: the source position and its digest.
using ChecksumEntry = std::pair<std::string, std::string>;

// The recipe text with the key lines of every [`section`] block replaced by
// `entries` (written where the first key line stood, or right after the
// first header), or with the section added at the end when the text has
// none. `read` is what the INI reader loaded from exactly `text`: its line
// positions say which bytes are key lines. Comments, blank lines, other
// sections and line endings stay; new lines take the line ending the file
// already uses.
std::string replace_checksum_section(const std::string& text, const Ini& read, const std::string& section,
                                     const std::vector<ChecksumEntry>& entries);

// Which section the mode writes: [sha512] when the recipe has that one and
// no [sha256], otherwise [sha256].
std::string checksum_section(const Ini& recipe);

// True when `written` holds what `old` holds outside [`section`], and exactly
// `entries` inside it: the check that an edit touched nothing else.
bool same_but_checksums(const Ini& old, const Ini& written, const std::string& section,
                        const std::vector<ChecksumEntry>& entries);

// What writing `entries` into [`section`] changes against what the recipe
// has there: a logger line per entry ("N: yeni D", "N: eski OLD yeni D" or
// "N: aynı D", digests compared without regard to case), then one
// "KEY: silindi OLD" per key line that goes: first those naming no position
// or one named before (in file order), then the positions no entry names.
// `changed` when any entry is new or different or any line goes.
struct ChecksumChanges {
  std::vector<std::string> lines;
  bool changed = false;
};
ChecksumChanges plan_checksum_changes(const Ini& recipe, const std::string& section,
                                      const std::vector<ChecksumEntry>& entries);

// The entries to write into [`section`]: the driver fetches the sources and
// computes their digests, so the mode needs no stage of its own below it.
using ChecksumDigests = std::function<std::vector<ChecksumEntry>(const std::string& section)>;

// The mode itself: takes the digest of every url and file source from
// `digests`, reports what changed and replaces the recipe file atomically.
// Nothing is built. Failures end the run with the recipe file untouched.
void write_checksums(const Run& run, const Ini& recipe, const Talimat& t, const ChecksumDigests& digests);

#endif  // RUVD_CHECKSUMS_H_
