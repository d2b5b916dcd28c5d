// Helpers shared by the tests: temporary directories, files, and running the
// built binary.
#ifndef RUVD_TEST_UTIL_H_
#define RUVD_TEST_UTIL_H_

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ini.h"
#include "recipe.h"

// A fresh directory under $TMPDIR (or /tmp), removed when the object goes.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

void write_text(const std::string& path, const std::string& data);  // makes parent dirs
std::string read_text(const std::string& path);                    // "" when missing

struct ProcResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv in `cwd` with `env_extra` ("NAME=value") added to this process's
// environment (a value-less "NAME" removes it). Standard input is /dev/null.
ProcResult run_proc(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& env_extra = {});

// `bash -c script` in cwd; fails the test (ADD_FAILURE) when it exits non-zero.
std::string sh(const std::string& script, const std::string& cwd = ".");



// The descriptors this process has open, as "FD -> what it is" lines.
std::string open_descriptors();

// `text` parsed as ruvd.ini (Config) or as a recipe (Recipe, with its raw
// sections); a parse error fails the test.
Ini parse_ini_text(const std::string& text, IniMode mode);

// Sets (or with nullopt unsets) an environment variable for one scope.
struct ScopedEnv {
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// This process's environment as it is now, "NAME=value" each: what the
// driver hands the layers below it.
std::vector<std::string> program_env();

// Polls `cond` every 50 ms until it holds or `seconds` have passed. The limit
// is generous on purpose: a loaded CI machine can be slow to start a helper
// server, and waiting longer costs nothing when things go well.
bool wait_until(const std::function<bool()>& cond, int seconds = 60);

// Redirects file descriptor `fd` (1 or 2) into a temporary file until
// finish() (or destruction) restores it; finish() returns what was written.
struct CaptureFd {
  explicit CaptureFd(int fd);
  ~CaptureFd();
  std::string finish();
  int fd;
  int saved = -1;
  std::string file;
};

// What a stage wrote to standard output and standard error while it ran, and
// the status of the RunExit it threw (0 when it returned). `log` is left for
// callers that read a run log.
struct Outcome {
  int status = 0;
  std::string out, err, log;
};
Outcome run_stage(const std::function<void()>& f);

#endif  // RUVD_TEST_UTIL_H_
