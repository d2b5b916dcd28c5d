// The source stages of a build: bringing each source of the recipe into the
// source store (or the build tree), verifying checksums, unpacking archives.
#ifndef RUVD_SOURCES_H_
#define RUVD_SOURCES_H_

#include <stddef.h>

#include <string>

#include "recipe.h"
#include "run.h"

// Creates the source store with its parents when a url or git source needs
// it and it is missing, with a logger line; ends the run when it cannot.
void make_source_store(const Run& run, const Talimat& t);

// Brings every source to its store path, in recipe order. An existing store
// path is reused (the source store is a cache); a git clone found there is
// pulled, and copied into the archive directory when that is missing.
void fetch_sources(const Run& run, const Talimat& t);

// Probes `address` with "curl --head" (a "404 Not Found" in its output ends
// the run) and downloads it to `store`. The download lands under a temporary
// name beside `store` and is renamed only when curl succeeded, so a failed
// download never leaves a file at `store`. Returns true once it has run.
bool downloadFile(const Run& run, const std::string& address, const std::string& store);

// Clones `address` to `store`, through a temporary directory beside it, so a
// failed clone leaves nothing at `store`.
void gitClone(const Run& run, const std::string& address, const std::string& store);

// Updates the clone at `store` ("git pull" inside it).
void gitPull(const Run& run, const std::string& store);

// The largest file copy_file copies: it holds the whole file in memory.
constexpr size_t kCopyMaxBytes = 256u << 20;

// Copies the file `src` to `dst` (created 0644, truncated if present, no
// directories made). Only a regular file (links followed) of at most
// kCopyMaxBytes is read; a FIFO or device is refused without waiting on it.
// On failure prints its messages on standard output only and returns false.
bool copy_file(const std::string& src, const std::string& dst);

// copy_file's second half: `data` written to `dst`, with its messages.
bool write_copy(const std::string& dst, const std::string& data);

// Verifies every checksum against the source it names; a mismatch, or an
// order that names no source, ends the run. Directories are skipped. A
// mismatch first logs both digests; a mismatching url source is renamed to
// STORE.<first 8 digits of its digest>, so the next run downloads it again.
void check_sources(const Run& run, const Talimat& t);

// The lower-case hex digest ("sha256" or "sha512") of the file at `path`,
// read in blocks. Any failure ends the run with "open/read PATH: reason".
std::string calculate_hash(const Run& run, const std::string& htype, const std::string& path);

// Unpacks each url source not marked "!" into run.src_dir with tar.
void extract_sources(const Run& run, const Talimat& t);

#endif  // RUVD_SOURCES_H_
