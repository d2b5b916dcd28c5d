// The source stages of a build: bringing each source of the recipe into the
// source store (or the build tree), verifying checksums, unpacking archives.
#ifndef RUVD_SOURCES_H_
#define RUVD_SOURCES_H_

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "fs.h"

#include "talimat.h"
#include "run.h"

// Creates the source store with its parents when a url or git source needs
// it and it is missing, with a logger line; ends the run when it cannot.
void make_source_store(const Run& run, const Talimat& t);

// What fetching learned about one source, for the checksum and unpacking
// stages that follow.
struct FetchedSource {
  std::string address;  // url and git: the address fetched (expanded, without a pin)
  GitPin pin;           // git: the ref the checkout is pinned to
  std::string commit;   // pinned git: the commit checked out
  // url and file: the store file, opened once when it was fetched, so what
  // is verified is what is unpacked whatever happens to the store meanwhile.
  UniqueFd file;
  int open_errno = 0;   // why `file` could not be opened
};
using Fetched = std::vector<FetchedSource>;

// Brings every source to its store path. An existing store path is reused
// (the source store is a cache); a git clone found there is pulled (or, when
// pinned, fetched and checked out at its pin), and copied into the archive
// directory when that is missing. Sources are fetched run.switches.fetch_jobs
// at a time; what they write appears source by source in list order, as one
// at a time. Runs sharing a store take a lock per store entry while they
// fetch one, so each entry is fetched once. Returns, per source in list
// order, what the later stages need.
Fetched fetch_sources(const Run& run, const Talimat& t);

// What fetch_sources returns, for sources already in place: their store
// files opened, nothing fetched (pinned git sources are left unchecked).
Fetched open_sources(const Run& run, const Talimat& t);

// Probes `address` with "curl --head" (a "404 Not Found" in its output ends
// the run) and downloads it to `store`. The download lands under a temporary
// name beside `store` and is renamed only when curl succeeded, so a failed
// download never leaves a file at `store`. A transfer that gets next to
// nothing for run.switches.stall seconds fails; a transient failure is tried
// again, 3 tries in all. Returns true once it has run.
bool downloadFile(const Run& run, const std::string& address, const std::string& store);

// Clones `address` to `store`, through a temporary directory beside it, so a
// failed clone leaves nothing at `store`.
void gitClone(const Run& run, const std::string& address, const std::string& store);

// Updates the clone at `store` ("git pull" inside it).
void gitPull(const Run& run, const std::string& store);

// Verifies every checksum against the source it names, upper and lower case
// alike; a mismatch, or an order that names no source, ends the run. A url
// or file source is hashed from the file fetching opened; a pinned git source
// by the digest of "git archive --format=tar COMMIT"; other directories are
// skipped. A mismatch first logs both digests; a mismatching url source is
// renamed to STORE.<first 8 digits of its digest>, so the next run downloads
// it again (unless the store holds another file by then).
void check_sources(const Run& run, const Talimat& t, const Fetched& fetched);

// The lower-case hex digest ("sha256" or "sha512") of the file at `path`,
// read in blocks. Any failure ends the run with "open/read PATH: reason".
std::string calculate_hash(const Run& run, const std::string& htype, const std::string& path);

// Whether a source has a digest to verify or write, and if not, why: a git
// source without a pinned commit, or a directory. An enum because the
// checksum mode names the two reasons apart.
enum class DigestSkip { No, UnpinnedGit, Directory };
DigestSkip digest_skip(const Source& s, const FetchedSource& f);

// The digest of a source as check_sources computes it.
std::string source_digest(const Run& run, const std::string& htype, const Source& s, const FetchedSource& f);

// Unpacks each url source not marked "!" into run.src_dir with tar, from the
// file fetching opened.
void extract_sources(const Run& run, const Talimat& t, const Fetched& fetched);

// The digests the checksum mode writes into [`htype`], in source order, as
// (position, digest): every url and file source; a git source without a
// pinned commit and a directory are left out, each with a logger line.
std::vector<std::pair<std::string, std::string>> source_checksums(const Run& run, const std::string& htype,
                                                             const Talimat& t, const Fetched& fetched);

#endif  // RUVD_SOURCES_H_
